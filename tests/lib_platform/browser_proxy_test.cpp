// The browser proxy setting in the registry file and in the desktop's
// GSettings (keyfile back end in a private folder).

#include "platform/browser_proxy.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <array>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The environment sends the registry file, the GSettings back end and the config folder into the
// test's temporary folder, so the user's real settings are never read or written.
class BrowserProxyTest : public ::testing::Test {
  protected:
    tarvo_test::TempDir dir;
    void SetUp() override {
        ::setenv("TARVO_REGISTRY", dir.file("registry.reg").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
    }

    // The keyfile back end keeps its settings at this path under XDG_CONFIG_HOME.
    std::string keyfile() {
        return tarvo_test::read_file(dir.file("xdg/glib-2.0/settings/keyfile"));
    }
    // The setting that sends the browser through host:port.
    static platform::BrowserProxyOptions proxy_on(const std::string& host, int port,
                                                  const std::string& bypass) {
        // Fills both forms of the setting: the "host:port" server string for the registry, and the
        // separate host and port for the desktop.
        platform::BrowserProxyOptions on;
        on.enabled = true;
        on.server = host + ":" + std::to_string(port);
        on.bypass = bypass;
        on.host = host;
        on.port = port;
        return on;
    }
    static std::string stored(const platform::BrowserProxyStored& s) {
        return (s.enable ? std::to_string(*s.enable) : "-") + "|" + s.server.value_or("-") + "|" +
               s.bypass.value_or("-");
    }
};

TEST_F(BrowserProxyTest, LanAndDialUpEntries) {
    platform::BrowserProxyStored s;
    EXPECT_EQ(platform::browser_proxy_read(s), -1);  // nothing stored yet

    std::vector<std::string> entries;
    ASSERT_EQ(platform::browser_proxy_entries(entries), 0);  // no phone book: none
    EXPECT_TRUE(entries.empty());

    platform::RegKey book;
    ASSERT_EQ(platform::RegKey::create(platform::RegRoot::current_user,
                                       platform::BROWSER_PHONEBOOK_KEY, book),
              0);
    // There are 40 phone-book entries plus one whose name holds a backslash. Only
    // BROWSER_PROXY_MAX_ENTRIES names come back, beginning with "Dial 0".
    for (int i = 0; i < 40; i++) ASSERT_EQ(book.set_string("Dial " + std::to_string(i), ""), 0);
    ASSERT_EQ(book.set_string("Odd\\Name", ""), 0);
    ASSERT_EQ(platform::browser_proxy_entries(entries), 0);
    ASSERT_EQ(entries.size(), static_cast<size_t>(platform::BROWSER_PROXY_MAX_ENTRIES));
    EXPECT_EQ(entries[0], "Dial 0");

    platform::BrowserProxyOptions on = proxy_on("127.0.0.1", 28081, "local");
    EXPECT_EQ(platform::browser_proxy_apply(on), 0);
    ASSERT_EQ(platform::browser_proxy_read(s), 0);
    EXPECT_EQ(stored(s), "1|127.0.0.1:28081|local");

    // Reads one entry's ProxyEnable and ProxyServer under Connections, or "no key" when the entry
    // was never written.
    auto entry_setting = [](const std::string& name) {
        platform::RegKey k;
        std::string path = std::string(platform::BROWSER_PROXY_KEY) + "\\Connections\\" + name;
        if (platform::RegKey::open(platform::RegRoot::current_user, path, k) != 0)
            return std::string("no key");
        platform::RegValue a, b;
        k.query("ProxyEnable", a);
        k.query("ProxyServer", b);
        return std::to_string(a.dword) + "|" + b.text;
    };
    EXPECT_EQ(entry_setting("Dial 0"), "1|127.0.0.1:28081");
    EXPECT_EQ(entry_setting("Dial 31"), "1|127.0.0.1:28081");
    EXPECT_EQ(entry_setting("Dial 32"), "no key");  // beyond the 32 used

    // Off: direct access, empty server, the bypass list left as it was.
    platform::BrowserProxyOptions off;
    EXPECT_EQ(platform::browser_proxy_apply(off), 0);
    ASSERT_EQ(platform::browser_proxy_read(s), 0);
    EXPECT_EQ(stored(s), "0||local");
    // Each entry is switched off too, with an empty server.
    EXPECT_EQ(entry_setting("Dial 5"), "0|");

    // An entry name is one key, whatever it holds.
    EXPECT_EQ(platform::browser_proxy_write("a\\b", on), 0);
    // The backslash in the name becomes an underscore, so "a\\b" is stored as "a_b".
    EXPECT_EQ(entry_setting("a_b"), "1|127.0.0.1:28081");
}

TEST_F(BrowserProxyTest, DesktopSetting) {
    if (!tarvo_test::desktop_proxy_schema_installed())
        GTEST_SKIP() << "the desktop proxy schema is not installed here";
    // The bypass list is split on ';', trimmed, and empty items are dropped, giving ['local',
    // '*.lan']. The http and https groups get the same host and port.
    platform::BrowserProxyOptions on = proxy_on("10.0.0.1", 3128, "local; *.lan;;");
    ASSERT_EQ(platform::desktop_proxy_write(on), 0);
    std::string kf = keyfile();
    EXPECT_NE(kf.find("[system/proxy/http]\nhost='10.0.0.1'\nport=3128"), std::string::npos) << kf;
    EXPECT_NE(kf.find("[system/proxy/https]\nhost='10.0.0.1'\nport=3128"), std::string::npos) << kf;
    EXPECT_NE(kf.find("ignore-hosts=['local', '*.lan']"), std::string::npos) << kf;
    EXPECT_NE(kf.find("mode='manual'"), std::string::npos) << kf;

    on.host = "it's";
    on.bypass = "";
    ASSERT_EQ(platform::desktop_proxy_write(on), 0);
    kf = keyfile();
    // A host containing an apostrophe is written in double quotes instead of single ones.
    EXPECT_NE(kf.find("host=\"it's\""), std::string::npos) << kf;
    EXPECT_NE(kf.find("ignore-hosts=[]\n"), std::string::npos) << kf;

    platform::BrowserProxyOptions off;
    ASSERT_EQ(platform::desktop_proxy_write(off), 0);
    // Turning the proxy off sets the mode to 'none'.
    EXPECT_NE(keyfile().find("mode='none'"), std::string::npos) << keyfile();
}

// The user's own desktop setting (manual, a host and port, a SOCKS host, an
// ignore list), pointed at the local proxy and put back from its snapshot:
// every key reads back as before.
TEST_F(BrowserProxyTest, DesktopSnapshotPutsTheWholeSettingBack) {
    if (!tarvo_test::desktop_proxy_schema_installed())
        GTEST_SKIP() << "the desktop proxy schema is not installed here";
    const std::string tool = platform::program_locate("gsettings");
    // The recursive listing of every key under the schema serves as a fingerprint of the whole
    // desktop setting, before and after.
    auto desktop_now = [&] {
        std::string out;
        platform::run_program({tool, "list-recursively", platform::DESKTOP_PROXY_SCHEMA}, out,
                              30000);
        return out;
    };
    // The test writes the user's own setting with gsettings itself, and each call must exit with
    // status 0.
    for (const auto& [schema, key, value] : std::vector<std::array<std::string, 3>>{
             {"org.gnome.system.proxy.http", "host", "'10.9.9.9'"},
             {"org.gnome.system.proxy.http", "port", "3128"},
             {"org.gnome.system.proxy.socks", "host", "'socks.corp'"},
             {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp']"},
             {"org.gnome.system.proxy", "mode", "'manual'"}}) {
        int code = -1;
        ASSERT_EQ(platform::process_run_wait({tool, "set", schema, key, value}, &code), 0);
        ASSERT_EQ(code, 0) << schema << " " << key;
    }
    const std::string before = desktop_now();
    std::vector<platform::DesktopProxyKey> saved;
    // The snapshot must be taken before the local proxy overwrites the setting.
    ASSERT_EQ(platform::desktop_proxy_snapshot(saved), 0);

    ASSERT_EQ(platform::browser_proxy_apply(proxy_on("127.0.0.1", 28081, "local")), 0);
    ASSERT_NE(desktop_now(), before);
    platform::BrowserProxyOptions off;
    // With a snapshot given, turning the proxy off puts the saved keys back rather than writing
    // mode 'none'.
    off.desktop_saved = &saved;
    ASSERT_EQ(platform::browser_proxy_apply(off), 0);
    EXPECT_EQ(desktop_now(), before);
    // These checks confirm that the listing really held the values set above, so the equality is
    // not vacuous.
    EXPECT_NE(before.find("mode 'manual'"), std::string::npos) << before;
    EXPECT_NE(before.find("ignore-hosts ['localhost', '*.corp']"), std::string::npos) << before;
    // The registry still follows the options.
    platform::BrowserProxyStored lan;
    ASSERT_EQ(platform::browser_proxy_read(lan), 0);
    // value_or(9) makes an absent value fail, not pass as 0.
    EXPECT_EQ(lan.enable.value_or(9), 0u);
}

TEST_F(BrowserProxyTest, AbsentSchemaIsNoError) {
    // With no schema anywhere on the data path the desktop part does nothing.
    fs::create_directories(dir.path() / "empty");
    // The environment is process-wide, so the old XDG_DATA_DIRS is kept and restored at the end.
    const char* old = std::getenv("XDG_DATA_DIRS");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_DIRS", (dir.path() / "empty").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "empty").c_str(), 1);
    platform::BrowserProxyOptions on;
    on.enabled = true;
    on.host = "h";
    on.port = 1;
    // A missing schema makes desktop_proxy_write return 1. browser_proxy_apply still returns 0 and
    // creates no keyfile.
    EXPECT_EQ(platform::desktop_proxy_write(on), 1);
    EXPECT_EQ(platform::browser_proxy_apply(on), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "xdg/glib-2.0/settings/keyfile"));
    if (old)
        ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_DIRS");
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
