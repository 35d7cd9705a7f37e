// The relay's side of page title capture (see proxy/html_title.h): the steps
// that move one relayed response through the title states. Proxy thread only;
// they touch the record's title fields and take the list's mutex for the list.
#pragma once

struct APROXY_ENTRY;

// One body piece of a relayed response, before it goes to the browser: keeps
// it in the page buffer (at most HTML_TITLE_PAGE_MAX bytes) and runs the step
// of the state, then the next steps while the state moves on in this call.
void html_title_feed(APROXY_ENTRY* entry, const char* data, int dlen);

// STATUS_NULL: cleans the list once a minute, drops responses other than 200
// and 206, leaves the parts of a listed page alone (Referer), and waits for
// "</head>". Gives up once the page buffer is full without it.
void html_head_buffer(APROXY_ENTRY* entry);

// STATUS_HEAD_OK: an HTML page's title (converted from UTF-8 when the page
// says so) is listed; advertising frames are not.
void html_head_parse(APROXY_ENTRY* entry);

// STATUS_TITLE_OK: a video marker (html_title.h) in the page's first HTML_TITLE_PAGE_MAX
// bytes keeps the title listed; a page without one takes it back.
void html_flash_check(APROXY_ENTRY* entry);

// Removes the listed title of the record's page ("http://host/url").
void html_title_remove(APROXY_ENTRY* entry);
