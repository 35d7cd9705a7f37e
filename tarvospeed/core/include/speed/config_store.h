// What the settings dialog reads and writes: the cache record (setting_data.h),
// the folder check, and starting with the desktop session; the folder last
// chosen for copies; and the profile values of "tarvospeed.ini".
//
// Auto-start has two homes: the registry's Run value "tarvospeed"
// (HKEY_LOCAL_MACHINE "\Software\Microsoft\Windows\CurrentVersion\Run", the
// program's full path), and its Linux twin, the XDG autostart entry
// "autostart/tarvospeed.desktop" in the user's configuration folder, found by
// the registry file's rule (platform/config_folder.h: $XDG_CONFIG_HOME, else
// ~/.config), which desktop sessions start. Saving deletes the old value
// "DuDozi".
#pragma once

#include <string>

#include "speed/setting_data.h"

namespace tarvospeed {

constexpr const char* RUN_KEY = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* RUN_VALUE = "tarvospeed";
constexpr int MIN_SPACE_MB = 100;

// true when the folder exists and may be written, or when it is missing,
// `create` is set and it could be made. Otherwise false with the message:
// "请选择一个有效目录" (missing) or "您选择的目录不可写入" (read-only).
bool FolderCheck(const std::string& path, bool create, std::string& message);

// "LastSavePath" beside the cache record: the folder last chosen for copying
// several videos ("" when none). Writing returns 0, or -1.
constexpr const char* LAST_SAVE_PATH_VALUE = "LastSavePath";
std::string ReadLastSavePath();
int WriteLastSavePath(const std::string& folder);

// [section] key of the profile file `path` ("" when missing; at most 1023
// bytes).
std::string ReadIniString(const char* section, const char* key, const std::string& path);

bool ReadAutoStart();
// Writes (or removes) both homes. 0, or -1 when one failed.
int WriteAutoStart(bool on, const std::string& program_path);
// The autostart entry's path; "" when no home folder is known.
std::string AutoStartFile();

}  // namespace tarvospeed
