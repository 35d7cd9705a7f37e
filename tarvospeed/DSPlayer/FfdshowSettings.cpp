/*
 * Keeps ffdshow's two registry keys set for this program. Each key is created when missing, its
 * tray icon value is set to 0, and its useonlyin list is rewritten by split, adjust and join.
 */
#include "FfdshowSettings.h"

#include "platform/registry.h"
#include "speed/text_util.h"

namespace {

int adjust_key(const char* path, const std::string& program) {
    platform::RegKey key;
    // The first failing write ends this key with -1.
    if (platform::RegKey::create(platform::RegRoot::current_user, path, key) != 0) return -1;
    if (key.set_dword("trayIcon", 0) != 0) return -1;
    platform::RegValue value;
    std::string old;
    // A missing or non-string value counts as an empty list.
    if (key.query("useonlyin", value) == 0 && value.type == platform::RegType::string)
        old = value.text;
    return key.set_string("useonlyin", ffdshow_join_programs(ffdshow_adjust_programs(
                                           ffdshow_split_programs(old), program)));
}

}  // namespace

std::vector<std::string> ffdshow_split_programs(const std::string& value) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : value) {
        if (c == '\r' || c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is kept even when empty. For example, "a.exe\r\n" splits into "a.exe", "" and
    // "", and the adjust step drops the empties.
    out.push_back(cur);
    return out;
}

std::string ffdshow_join_programs(const std::vector<std::string>& programs) {
    std::string text;
    for (const std::string& p : programs) text += p + "\r\n";
    return text;
}

std::vector<std::string> ffdshow_adjust_programs(const std::vector<std::string>& programs,
                                                 const std::string& program) {
    std::vector<std::string> out;
    for (const std::string& p : programs)
        if (!p.empty() && !tarvospeed::same_text(p, "DuDozi.exe") &&
            !tarvospeed::same_text(p, program))
            out.push_back(p);
    // `program` always ends the list, exactly once.
    out.push_back(program);
    return out;
}

int ffdshow_adjust(const std::string& program) {
    int rc = 0;
    // Both keys are tried even when the first fails, and -1 reports that either failed.
    for (const char* path : {kFfdshowVideoKey, kFfdshowAudioKey})
        if (adjust_key(path, program) != 0) rc = -1;
    return rc;
}
