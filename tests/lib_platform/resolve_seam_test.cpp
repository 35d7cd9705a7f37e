// The resolver's test seam, in a program of its own: the seam is read once
// per process, so the variable is set before main and before any name is
// resolved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace {

const char kSeam[] =
    "Video.Test=127.9.8.7;other.test=127.1.2.3;broken.test=not-an-address;=127.0.0.9;no-equals";

const bool seam_set = setenv(platform::RESOLVE_SEAM_ENV, kSeam, 1) == 0;

TEST(ResolveSeam, AnswersItsNamesAndLeavesTheRestToTheResolver) {
    ASSERT_TRUE(seam_set);
    const struct {
        const char* name;
        int rc;
        const char* addr;  // nullptr: none
    } cases[] = {
        {"video.test", 0, "127.9.8.7"},  // names match whatever their case
        {"VIDEO.TEST", 0, "127.9.8.7"},        {"other.test", 0, "127.1.2.3"},
        {"localhost", 0, "127.0.0.1"},    // not listed: the system's resolver
        {"10.1.2.3", 0, "10.1.2.3"},      // an address is its own answer still
        {"broken.test", -1, nullptr},     // an entry without an address is left out
        {"sub.video.test", -1, nullptr},  // only the name itself
        {"nothing-here.invalid", -1, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> addrs;
        std::string error;
        EXPECT_EQ(platform::resolve_ipv4(c.name, addrs, error), c.rc) << c.name << ": " << error;
        if (c.addr != nullptr) {
            EXPECT_EQ(addrs, std::vector<std::string>{c.addr}) << c.name;
        }
    }
    EXPECT_EQ(platform::resolve_test_seam(), kSeam);
}

}  // namespace
