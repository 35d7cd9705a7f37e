// accel_seek: which resource of the store a URL's ranged answers belong to.
// A media element asks for the whole resource first ("bytes=0-") and for a
// range inside it when the user seeks; the second answer carries no body
// bytes the store could identify the resource by. So every download the store
// keeps is remembered under its URL with the total length and the validators
// (ETag, Last-Modified) of the answer it began with, and a later ranged answer
// for the URL stands for the same resource only when it states the same
// length and the same validators. An answer without either validator cannot
// show it is the same version and is never remembered.
//
// Threads: any; the list has its own mutex. Lifetime: the process's; at most
// ACCEL_SEEK_MAX URLs, the oldest forgotten first.
#pragma once

#include <cstdint>
#include <string>

struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;

#define ACCEL_SEEK_MAX 256

struct ACCEL_SEEK_ITEM {
    std::string id;    // resource id, decimal text (the download's key)
    std::string path;  // final cache file path
    int64_t length = 0;
    std::string caption;
    int part_save = 0;
};

// "host/path" of the request, the host lower case: the key of its resource.
std::string accel_seek_url(const HTTP_HDR_REQ* req);

// Remembers `item` for `url` with the validators of `res` (the answer the
// download began with), replacing what the URL had. 0, or -1 (nothing kept)
// when `res` has neither validator.
int accel_seek_remember(const std::string& url, const HTTP_HDR_RES* res,
                        const ACCEL_SEEK_ITEM& item);

// 1 with the remembered item in *out when `url` is known with this total
// length and the validators of `res`; else 0.
int accel_seek_find(const std::string& url, const HTTP_HDR_RES* res, int64_t total,
                    ACCEL_SEEK_ITEM* out);

// Forgets every URL (tests).
void accel_seek_clear();
