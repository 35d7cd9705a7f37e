// The proxy's on/off settings that the settings window shows: keys of the
// proxy's "tarvoproxy.ini" in the program folder, read by the proxy when it
// starts (a change takes effect with the next start of the helpers).
#pragma once

#include <string>

namespace tarvospeed {

// [proxy] accel_range: a video player's ranged requests (HTML5 video) are
// accelerated and its seeks answered from the cache.
constexpr const char* PROXY_SWITCH_SECTION = "proxy";
constexpr const char* PROXY_SWITCH_ACCEL_RANGE = "accel_range";

// The key as a switch: on when its number is not 0; a missing key or file is off.
bool ReadProxySwitch(const std::string& program_folder, const char* section, const char* key);

// Writes the key as 1 or 0, keeping the rest of the file. 0, or -1.
int WriteProxySwitch(const std::string& program_folder, const char* section, const char* key,
                     bool on);

}  // namespace tarvospeed
