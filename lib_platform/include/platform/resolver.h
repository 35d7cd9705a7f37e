// Host-name resolution through the system's resolver (blocking, thread-safe).
#pragma once

#include <string>
#include <vector>

namespace platform {

// Test seam: TARVO_TEST_RESOLVE="name=a.b.c.d;other=e.f.g.h" answers those
// names (case does not matter) with those addresses instead of asking the
// system's resolver, so that a test process can give a made-up site a local
// address. Read once, at the first resolution; names it does not list go to
// the resolver as always. Nothing in production sets it.
constexpr const char* RESOLVE_SEAM_ENV = "TARVO_TEST_RESOLVE";

// The seam's text when it answers some name, else "" (for the warning a
// program logs at start).
const std::string& resolve_test_seam();

// Resolves `name` to its IPv4 addresses as dotted text, in the order the
// resolver gives them, duplicates removed. 0, or -1 with the resolver's reason
// in `error` (a name that does not exist, no answer ...). A dotted IPv4
// address ("a.b.c.d") is answered by itself without asking the resolver.
int resolve_ipv4(const char* name, std::vector<std::string>& addrs, std::string& error);

}  // namespace platform
