// http_redirect: the redirects a range worker follows. A worker acts for the
// browser without the page seeing where it goes, so a redirect may not take it
// where the browser's own request did not: not to another scheme, not with the
// user's credentials to another host, and not to a loopback, link-local,
// private or unspecified address unless it is the host and port the browser
// asked (a redirect within the origin still works; a public site's redirect to
// a public CDN host still works).
//
// Threads: any; nothing is kept between calls but the resolver seam.
#pragma once

#include "proxy/netdb.h"

struct HTTP_HDR_REQ;

// The request to send after a redirect to `location`, derived from `current`
// (the request that was answered with it); `browser` is the browser's own
// request. A redirect to another host than the browser's loses Cookie,
// Authorization and Proxy-Authorization. Returns a new request owned by the
// caller, or null with a log line when the redirect is refused or does not
// parse.
HTTP_HDR_REQ* http_redirect_follow(const HTTP_HDR_REQ* browser, const HTTP_HDR_REQ* current,
                                   const char* location);

// 1 when the dotted IPv4 address `ip` may be reached for another host than the
// browser's: none of unspecified (0/8), loopback (127/8), private (10/8,
// 172.16/12, 192.168/16, 100.64/10), link-local (169.254/16), multicast or
// reserved (224/3). 0 otherwise, and for text that is no address.
int http_redirect_addr_public(const char* ip);

// Test seam: how the redirect's host name is resolved for the address check
// (null: the system's resolver). The connection itself still goes through the
// system's resolver, so a test gives a loopback name a public-looking address.
void http_redirect_set_resolver_seam(ACL_RESOLVE_FN fn);
