// tarvo-ca against real NSS databases in a temporary home: the authority goes
// into Chromium's database (made when missing) and every Firefox profile's,
// status names them, and remove takes it out and deletes its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/child_process.h"
#include "test_support.h"
#include "tls/tls_ca.h"

namespace fs = std::filesystem;

namespace {

class TarvoCa : public ::testing::Test {
  protected:
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
        platform::ChildOptions o;
        o.env = {{"HOME", tmp_.str()}, {"TARVO_REGISTRY", tmp_.file("registry.reg")}};
        std::string output;
        int rc = platform::run_program(argv, output, 60000, o);
        if (out) *out = output;
        return rc;
    }
    bool holds(const fs::path& db) {
        return run({"/usr/bin/certutil", "-L", "-d", "sql:" + db.string(), "-n",
                    "Tarvo local authority"}) == 0;
    }

    tarvo_test::TempDir tmp_;
};

TEST_F(TarvoCa, InstallsIntoEveryBrowserStoreAndRemovesEverything) {
    const std::string tool = tarvo_test::program_file("tarvo-ca");
    std::string out;
    // Nothing to install before the proxy made an authority.
    EXPECT_EQ(run({tool, "install"}, &out), 1);

    std::vector<TLS_HOST> hosts;
    tls_hosts_parse("video.test", &hosts);
    const std::string folder = tls_ca_folder_for(tmp_.file("registry.reg"));
    TLS_CA* ca = tls_ca_open(folder, hosts);
    ASSERT_NE(ca, nullptr);
    tls_ca_free(ca);

    const fs::path firefox = tmp_.path() / ".mozilla" / "firefox" / "abc.default-release";
    fs::create_directories(firefox);
    ASSERT_EQ(run({"/usr/bin/certutil", "-N", "-d", "sql:" + firefox.string(), "--empty-password"}),
              0);
    const fs::path chromium = tmp_.path() / ".pki" / "nssdb";

    ASSERT_EQ(run({tool, "install"}, &out), 0) << out;
    EXPECT_NE(out.find("installed " + chromium.string()), std::string::npos) << out;
    EXPECT_NE(out.find("installed " + firefox.string()), std::string::npos) << out;
    EXPECT_TRUE(holds(chromium));
    EXPECT_TRUE(holds(firefox));
    // Installing again replaces rather than adds.
    ASSERT_EQ(run({tool, "install"}, &out), 0) << out;
    ASSERT_EQ(run({tool, "status"}, &out), 0);
    EXPECT_EQ(out, "holds " + chromium.string() + "\nholds " + firefox.string() + "\n");

    ASSERT_EQ(run({tool, "remove"}, &out), 0) << out;
    EXPECT_FALSE(holds(chromium));
    EXPECT_FALSE(holds(firefox));
    EXPECT_FALSE(fs::exists(folder + "/ca.key"));
    EXPECT_FALSE(fs::exists(folder + "/ca.pem"));
    ASSERT_EQ(run({tool, "status"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(run({tool, "bogus"}), 2);
}

}  // namespace
