/*
 * Holds the one process-wide settings object and moves it to and from storage. The cache folder
 * and the space limit live under the settings registry key, and the fast-schedule flag lives in
 * the proxy's ini file. Loading fills defaults for values that are missing, and saving writes the
 * same fields back.
 */
#include "speed/setting_data.h"

#include <cctype>

#include "platform/profile.h"
#include "platform/registry.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

// Backslashes become '/' and a leading drive letter is dropped, so "C:\\cache\\" turns into
// "/cache/" before with_slash is applied.
std::string as_folder(std::string value) {
    for (char& c : value)
        if (c == '\\') c = '/';
    if (value.size() >= 2 && std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':')
        value.erase(0, 2);
    return with_slash(value);
}

}  // namespace

TSettingData& setting_data() {
    // A function-local static, created on first use and shared by every caller.
    static TSettingData data;
    return data;
}

void LoadSettings(TSettingData& data, const std::string& program_folder) {
    // A fresh profile has no key yet: its values count as absent, so the
    // library and the thumbnails find the folder the proxy caches into by
    // default, and the key is made for the expanded path.
    platform::RegKey key;
    // Opening an existing key is tried first; create is only the fallback.
    const bool opened =
        platform::RegKey::open(platform::RegRoot::local_machine, SETTINGS_REGISTRY_KEY, key) == 0 ||
        platform::RegKey::create(platform::RegRoot::local_machine, SETTINGS_REGISTRY_KEY, key) == 0;
    platform::RegValue v;
    std::string cache;
    // A value of any type other than string is ignored, as if absent.
    if (opened && key.query("CachePath", v) == 0 && v.type == platform::RegType::string)
        cache = v.text;
    if (cache.empty()) cache = ".\\cache\\";
    // Both spellings of the relative default are replaced by the program folder's cache: "/opt/t/"
    // gives "/opt/t/cache/".
    if (cache == ".\\cache\\" || cache == "./cache/") {
        cache = program_folder + "cache/";
        // The expanded path is written back only when the key is open, and the write's result is
        // ignored.
        if (opened) key.set_string("CachePath", cache);
    }
    data.CachePath = as_folder(cache);

    std::uint32_t space = 0;
    if (opened && key.query("MaxSpace", v) == 0 && v.type == platform::RegType::dword)
        space = v.dword;
    // A missing value or a 0 both mean the default limit.
    data.MaxSpace = space == 0 ? DEFAULT_MAX_SPACE_MB : static_cast<int>(space);
}

namespace {

std::string proxy_ini(const std::string& program_folder) {
    return program_folder + "tarvoproxy.ini";
}

}  // namespace

void LoadProxySettings(TSettingData& data, const std::string& program_folder) {
    // Any nonzero stored value turns fast scheduling on.
    data.FastSchedule = platform::profile_read_int("store", "fast_schedule", 0,
                                                   proxy_ini(program_folder).c_str()) != 0;
}

int SaveProxySettings(const TSettingData& data, const std::string& program_folder) {
    return platform::profile_write_string("store", "fast_schedule", data.FastSchedule ? "1" : "0",
                                          proxy_ini(program_folder).c_str());
}

int SaveSettings(const TSettingData& data) {
    platform::RegKey key;
    if (platform::RegKey::create(platform::RegRoot::local_machine, SETTINGS_REGISTRY_KEY, key) != 0)
        return -1;
    // Stops at the first failed write, so MaxSpace is not written if CachePath failed.
    if (key.set_string("CachePath", data.CachePath) != 0) return -1;
    return key.set_dword("MaxSpace", static_cast<std::uint32_t>(data.MaxSpace));
}

}  // namespace tarvospeed
