/*
 * Reads and writes one on/off key in a given section of the proxy's ini file in the program
 * folder, stored as "1" or "0".
 */
#include "speed/proxy_switch.h"

#include "platform/profile.h"
#include "speed/proxy_control.h"

namespace tarvospeed {

bool ReadProxySwitch(const std::string& program_folder, const char* section, const char* key) {
    const std::string ini = program_folder + TARVOPROXY_INI;
    // Any nonzero value, including one that was never written and falls back to the default 0, is
    // read as a plain int; only 0 means off.
    return platform::profile_read_int(section, key, 0, ini.c_str()) != 0;
}

int WriteProxySwitch(const std::string& program_folder, const char* section, const char* key,
                     bool on) {
    const std::string ini = program_folder + TARVOPROXY_INI;
    // Any nonzero result from the write becomes -1.
    return platform::profile_write_string(section, key, on ? "1" : "0", ini.c_str()) == 0 ? 0 : -1;
}

}  // namespace tarvospeed
