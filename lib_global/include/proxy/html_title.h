// html_title: page titles as captions of the videos accelerated after them.
//
// A video file has no title, but the HTML page that embeds its player (a
// Flash object or an HTML5 <video> element) has one. With title capture on,
// the proxy looks at the start of every page it relays (html_title_steps.h,
// on the proxy thread): it reads the <title> of a page once the page's head
// is complete and lists it; the title stays listed when the page's first
// 40960 bytes hold a video marker (a Flash object, "x-shockwave-flash", or a
// media element, "<video" or "<source", in any case) and is removed again
// when the page ends without one. An acceleration job (on a work-queue
// thread) then takes the newest listed title with html_title_pop.
//
// Titles are kept in the Chinese code page (GBK) the desktop program reads:
// a page that declares UTF-8 has its head converted (html_utf8_to_gbk), any
// other page's bytes are taken as they are.
//
// Lifetime: the list exists from html_title_init with capture on until the
// process ends. A title leaves it when taken, when its page ended without a
// video marker, or once it is HTML_TITLE_LIFETIME seconds old. Without the
// list every operation returns at once.
//
// Threads: the list is guarded by its own mutex; the steps' per-connection
// fields belong to the proxy thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#define HTML_TITLE_MAX 256         // a title, NUL included
#define HTML_TITLE_PAGE_MAX 40960  // bytes of a page looked at (video check, page buffer bound)
#define HTML_TITLE_HEAD_MAX 2047   // bytes of a page decoded and searched for the title
#define HTML_TITLE_LIFETIME 60     // seconds a title is offered
#define HTML_TITLE_URL_INIT 256    // initial room of an item's URL

// Title states of one relayed response, in the order they are passed.
#define STATUS_NULL 0      // waiting for the end of the page head
#define STATUS_HEAD_OK 1   // head complete, title not parsed yet
#define STATUS_TITLE_OK 2  // title listed, looking for a video marker
#define STATUS_END 3       // nothing more to do for this response

// Creates the list when `cap_title` is non-zero; a second call keeps the
// list there is. Called when a proxy is created, before its thread runs.
void html_title_init(int cap_title);

// Copies the newest title captured less than HTML_TITLE_LIFETIME seconds ago
// into `buf` (at most size - 1 bytes, NUL-terminated), removes it from the
// list and returns 0. Returns -1 with `buf` emptied when there is none or
// capture is off.
int html_title_pop(char* buf, std::size_t size);

// Converts UTF-8 text to GBK by the byte rules of title capture: bytes below
// 0x81 are copied; each well-formed three-byte sequence becomes its code
// page 936 bytes; any other byte of 0x81 and above is copied unchanged; the
// last two bytes are copied while they are at most 0x80. Writes at most
// `size` bytes to `out` and returns the count, or -1 when the converter is
// not available. The result is never longer than the input.
int html_utf8_to_gbk(const char* in, std::size_t len, char* out, std::size_t size);

// Makes a captured title plain text in the code page the desktop program
// decodes: control characters (below 0x20, and 0x7F) become blanks, and a
// byte that does not begin a GBK character is replaced by "?". A title goes
// into log lines and into the desktop's messages, where a line end or a NUL
// would cut it or add lines of its own. Works in place; the length stays.
void html_title_text(char* title, std::size_t len);

// Whether page[from, end) holds a video marker (see above), any case.
bool html_video_marker(const std::string& page, std::size_t from);

// Test seam: where the list reads the time in seconds (null: the steady
// clock). May be set while the proxy runs.
typedef time_t (*HTML_TITLE_CLOCK_FN)(void);
void html_title_set_clock(HTML_TITLE_CLOCK_FN fn);
