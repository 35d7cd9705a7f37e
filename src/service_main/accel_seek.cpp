// The URLs of the resources the store keeps, for ranged answers.
#include "accel_seek.h"

#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include "http_hdr_req.h"
#include "http_hdr_res.h"

namespace {

// accel_seek_find compares both validators as exact strings, so an absent header matches only
// another absent one.
struct KNOWN {
    ACCEL_SEEK_ITEM item;
    std::string etag;           // "" when the answer had none
    std::string last_modified;  // "" when the answer had none
};

// order holds each URL once, in the order it was first added, and drives eviction. Replacing a
// known URL leaves its place in order unchanged.
struct SEEK_LIST {
    std::mutex mu;
    std::map<std::string, KNOWN> by_url;
    std::deque<std::string> order;  // oldest first
};

// This is a function-local static, built on first use; C++ makes that initialisation thread-safe.
SEEK_LIST& seek_list() {
    static SEEK_LIST list;
    return list;
}

std::string value_of(const HTTP_HDR_RES* res, const char* name) {
    const char* v = http_hdr_entry_value(&res->hdr, name);
    return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

// Only the host is lowered and the path keeps its case. Host "Example.COM" becomes "example.com",
// followed by url_part unchanged.
std::string accel_seek_url(const HTTP_HDR_REQ* req) {
    std::string url(req->host);
    for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return url + req->url_part;
}

int accel_seek_remember(const std::string& url, const HTTP_HDR_RES* res,
                        const ACCEL_SEEK_ITEM& item) {
    KNOWN known{item, value_of(res, "ETag"), value_of(res, "Last-Modified")};
    // An answer with neither validator is turned away before the lock is taken, and any older
    // entry for the URL is left as it was.
    if (known.etag.empty() && known.last_modified.empty()) return -1;
    SEEK_LIST& list = seek_list();
    std::lock_guard<std::mutex> lock(list.mu);
    auto it = list.by_url.find(url);
    if (it != list.by_url.end()) {
        it->second = std::move(known);
        return 0;
    }
    // With ACCEL_SEEK_MAX (256) URLs already kept, adding a new URL drops the one added longest
    // ago, even if it was replaced recently.
    if (list.order.size() >= ACCEL_SEEK_MAX) {
        list.by_url.erase(list.order.front());
        list.order.pop_front();
    }
    list.by_url.emplace(url, std::move(known));
    list.order.push_back(url);
    return 0;
}

int accel_seek_find(const std::string& url, const HTTP_HDR_RES* res, int64_t total,
                    ACCEL_SEEK_ITEM* out) {
    const std::string etag = value_of(res, "ETag");
    const std::string last_modified = value_of(res, "Last-Modified");
    SEEK_LIST& list = seek_list();
    std::lock_guard<std::mutex> lock(list.mu);
    auto it = list.by_url.find(url);
    if (it == list.by_url.end()) return 0;
    const KNOWN& known = it->second;
    // All three must match. On a mismatch the function returns 0 but keeps the old entry.
    if (known.item.length != total || known.etag != etag || known.last_modified != last_modified)
        return 0;
    *out = known.item;
    return 1;
}

void accel_seek_clear() {
    SEEK_LIST& list = seek_list();
    std::lock_guard<std::mutex> lock(list.mu);
    list.by_url.clear();
    list.order.clear();
}
