/*
 * Keeps the program's persistent choices: folder checks, the last save folder and the autostart
 * flag in a settings registry, and plain strings read from ini files. Autostart is written in two
 * places, a registry run value and a desktop-entry file under the user's config folder. Only the
 * registry value is read back by ReadAutoStart.
 */
#include "speed/config_store.h"

#include "platform/config_folder.h"
#include "platform/disk.h"
#include "platform/file.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace tarvospeed {

bool FolderCheck(const std::string& path, bool create, std::string& message) {
    switch (platform::folder_state(path)) {
        case platform::FolderState::writable:
            return true;
        case platform::FolderState::read_only:
            message = "您选择的目录不可写入";
            return false;
        case platform::FolderState::missing:
            // A missing folder is accepted only when the caller asks for it to be created and
            // make_folders returns 0; otherwise the message is set and the check fails.
            if (create && platform::make_folders(path.c_str()) == 0) return true;
            message = "请选择一个有效目录";
            return false;
    }
    // Reached only for a state outside the three handled ones; it fails without setting a message.
    return false;
}

std::string ReadLastSavePath() {
    platform::RegKey key;
    platform::RegValue v;
    // Failing to open the key and finding no value both give "", so callers cannot tell an error
    // from an unset path.
    if (platform::RegKey::open(platform::RegRoot::local_machine, SETTINGS_REGISTRY_KEY, key) != 0 ||
        key.query(LAST_SAVE_PATH_VALUE, v) != 0)
        return "";
    return v.text;
}

int WriteLastSavePath(const std::string& folder) {
    platform::RegKey key;
    if (platform::RegKey::create(platform::RegRoot::local_machine, SETTINGS_REGISTRY_KEY, key) != 0)
        return -1;
    return key.set_string(LAST_SAVE_PATH_VALUE, folder);
}

std::string ReadIniString(const char* section, const char* key, const std::string& path) {
    char buf[1024];
    // The empty default and the sizeof buf limit mean a missing key yields "".
    platform::profile_read_string(section, key, "", buf, sizeof buf, path.c_str());
    return buf;
}

std::string AutoStartFile() {
    std::string folder = platform::config_folder();
    // With no config folder there is no autostart file path, and "" is returned.
    if (folder.empty()) return "";
    return folder + "/autostart/tarvospeed.desktop";
}

bool ReadAutoStart() {
    platform::RegKey key;
    platform::RegValue v;
    return platform::RegKey::open(platform::RegRoot::local_machine, RUN_KEY, key) == 0 &&
           key.query(RUN_VALUE, v) == 0 && !v.text.empty();
}

int WriteAutoStart(bool on, const std::string& program_path) {
    int result = 0;
    platform::RegKey key;
    if (platform::RegKey::create(platform::RegRoot::local_machine, RUN_KEY, key) == 0) {
        // The result of this delete is ignored, so a value that is not there does not fail the
        // write.
        key.delete_value("DuDozi");
        if (on) {
            if (key.set_string(RUN_VALUE, program_path) != 0) result = -1;
        } else {
            key.delete_value(RUN_VALUE);
        }
    }
    std::string file = AutoStartFile();
    if (on) {
        // Strips the file name to get its folder, e.g.
        // "/home/u/.config/autostart/tarvospeed.desktop" gives "/home/u/.config/autostart".
        std::string folder = file.substr(0, file.rfind('/'));
        // The program path is quoted inside Exec so a path with spaces stays one argument; a
        // failed folder creation or file write makes the result -1.
        if (platform::make_folders(folder.c_str()) != 0 ||
            platform::file_replace(file.c_str(),
                                   "[Desktop Entry]\nType=Application\nName=tarvospeed\n"
                                   "Exec=\"" +
                                       program_path + "\"\nX-GNOME-Autostart-enabled=true\n") != 0)
            result = -1;
    } else {
        // Turning autostart off ignores the unlink result, so a file that was never written is not
        // an error.
        platform::file_unlink(file.c_str());
    }
    return result;
}

}  // namespace tarvospeed
