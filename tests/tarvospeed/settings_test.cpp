/*
 * Tests that LoadSettings fills a TSettingData from the registry key and writes CachePath back to
 * it, that SaveSettings round-trips both values, and that the registry file and the autostart
 * entry come from one config folder. Each test builds a SpeedEnv, which points TARVO_REGISTRY and
 * XDG_CONFIG_HOME into its temporary folder, so registry writes stay in that test's own files.
 */
#include "speed/setting_data.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "platform/config_folder.h"
#include "platform/registry.h"
#include "speed/config_store.h"
#include "speed_fixture.h"

namespace {

using tarvospeed::TSettingData;

// One row of the table that drives LoadFollowsTheRegistry; an expected string that begins with "@"
// is expanded by at() against the env's program folder.
struct SettingsCase {
    const char* what;
    const char* cache;       // null: no value
    int max_space;           // -1: no value
    const char* want_cache;  // "@" stands for the program folder
    int want_space;
    const char* want_stored;  // the registry's CachePath afterwards ("@" as above)
};

// The rows show the rules. ".\\cache\\" expands to the program folder's "cache/" and is stored
// expanded. ".\\CACHE\\" is matched by letter case, so it loads as "./CACHE/" and stays stored as
// written. "C:\\videos" loads as "/videos/" but keeps its stored text. A MaxSpace of 0, or none at
// all, loads as 1000.
const SettingsCase settings_cases[] = {
    {"no CachePath value", nullptr, 500, "@cache/", 500, "@cache/"},
    {"the default text expands", ".\\cache\\", 500, "@cache/", 500, "@cache/"},
    {"letter case counts", ".\\CACHE\\", 500, "./CACHE/", 500, ".\\CACHE\\"},
    {"a Windows path", "C:\\videos", 200, "/videos/", 200, "C:\\videos"},
    {"MaxSpace 0", "/v/", 0, "/v/", 1000, "/v/"},
    {"no MaxSpace", "/v/", -1, "/v/", 1000, "/v/"},
};

// Replaces only a leading "@" with `folder`. For example, "@cache/" with folder "/tmp/x/" gives
// "/tmp/x/cache/"; any other string comes back unchanged.
std::string at(const char* s, const std::string& folder) {
    std::string t = s;
    if (!t.empty() && t[0] == '@') t = folder + t.substr(1);
    return t;
}

TEST(Settings, LoadFollowsTheRegistry) {
    for (const auto& c : settings_cases) {
        SCOPED_TRACE(c.what);
        // A fresh env for each row, so no registry value from an earlier row is seen.
        speed_test::SpeedEnv env;
        platform::RegKey key;
        ASSERT_EQ(platform::RegKey::create(platform::RegRoot::local_machine,
                                           tarvospeed::SETTINGS_REGISTRY_KEY, key),
                  0);
        if (c.cache) key.set_string("CachePath", c.cache);
        // A negative max_space leaves MaxSpace unset rather than storing it.
        if (c.max_space >= 0) key.set_dword("MaxSpace", static_cast<std::uint32_t>(c.max_space));
        TSettingData d;
        tarvospeed::LoadSettings(d, env.dir.folder());
        EXPECT_EQ(d.CachePath, at(c.want_cache, env.dir.folder()));
        EXPECT_EQ(d.MaxSpace, c.want_space);
        platform::RegValue v;
        // Reading CachePath back after the load shows whether LoadSettings rewrote the stored
        // text.
        ASSERT_EQ(key.query("CachePath", v), 0);
        EXPECT_EQ(v.text, at(c.want_stored, env.dir.folder()));
    }
}

// The first run: no registry file at all. The library must find the folder
// the proxy caches into by default, and the key now holds it.
TEST(Settings, FirstRunHoldsTheProgramFoldersCache) {
    speed_test::SpeedEnv env;
    // Starts from an empty path and 0, so the checked values can only come from the load.
    TSettingData d{"", 0};
    tarvospeed::LoadSettings(d, env.dir.folder());
    EXPECT_EQ(d.CachePath, env.dir.folder() + "cache/");
    EXPECT_EQ(d.MaxSpace, 1000);
    platform::RegKey key;
    platform::RegValue v;
    // open rather than create: the key must already exist because the load wrote it.
    ASSERT_EQ(platform::RegKey::open(platform::RegRoot::local_machine,
                                     tarvospeed::SETTINGS_REGISTRY_KEY, key),
              0);
    ASSERT_EQ(key.query("CachePath", v), 0);
    EXPECT_EQ(v.text, env.dir.folder() + "cache/");
}

TEST(Settings, SaveWritesBothValues) {
    speed_test::SpeedEnv env;
    // Saves through SaveSettings alone; the load that follows must see both values.
    ASSERT_EQ(tarvospeed::SaveSettings({"/videos/", 2048}), 0);
    TSettingData d;
    tarvospeed::LoadSettings(d, env.dir.folder());
    EXPECT_EQ(d.CachePath, "/videos/");
    EXPECT_EQ(d.MaxSpace, 2048);
}

// The registry file and the desktop session's autostart entry are found in
// one configuration folder by one rule, whatever the environment says.
TEST(Settings, RegistryAndAutoStartShareTheConfigFolder) {
    // Remembers these variables so the loop at the end can restore them, because setenv changes
    // the whole process and later tests.
    const char* names[] = {"XDG_CONFIG_HOME", "HOME", "TARVO_REGISTRY"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The account's home from the password database is the fallback when HOME is unset or empty.
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string account_home = pw->pw_dir;

    // An absolute XDG_CONFIG_HOME is used as it is. A relative one is ignored in favour of
    // HOME/.config. An empty string counts as unset for both variables.
    const struct {
        const char* xdg;   // null: unset
        const char* home;  // null: unset
        std::string folder;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg"},
        {"relative/cfg", "/home/u", "/home/u/.config"},
        {nullptr, "/home/u", "/home/u/.config"},
        {"", "", account_home + "/.config"},
        {nullptr, nullptr, account_home + "/.config"},
    };
    ::unsetenv("TARVO_REGISTRY");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
        // Sets or unsets both variables in every row, so a row never inherits the previous row's
        // values.
        for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}}) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        EXPECT_EQ(platform::config_folder(), c.folder);
        EXPECT_EQ(platform::registry_file(), c.folder + "/tarvo/registry.reg");
        EXPECT_EQ(tarvospeed::AutoStartFile(), c.folder + "/autostart/tarvospeed.desktop");
    }
    // Puts back each saved value, or unsets a variable that was unset before the test.
    for (std::size_t i = 0; i < saved.size(); i++) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

}  // namespace
