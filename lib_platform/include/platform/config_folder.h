// The user's configuration folder, where the registry file and the desktop
// session's autostart entries live.
//
// The XDG base-directory rule: $XDG_CONFIG_HOME when it holds an absolute path
// (a relative value is ignored, as the rule says), else ".config" in the home
// folder ($HOME when set and not empty, else the home folder of the user's
// account). Every call looks again, so a test that points XDG_CONFIG_HOME or
// HOME elsewhere gets its own folder.
#pragma once

#include <string>

namespace platform {

// The folder, without a "/" at the end; "" when no home folder is known. The
// folder is not created.
std::string config_folder();

}  // namespace platform
