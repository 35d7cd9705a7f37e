/*
 * Fills the version from build macros when they are defined and formats it as text such as
 * "1.2.3(Build 4)".
 */
#include "speed/program_version.h"

namespace tarvospeed {

TProgramVersion ProgramVersion() {
    TProgramVersion v;
#if defined(TARVO_VERSION_MAJOR)
    v.Present = true;
    v.Major = TARVO_VERSION_MAJOR;
    v.Minor = TARVO_VERSION_MINOR;
    v.Release = TARVO_VERSION_PATCH;
    v.Build = TARVO_VERSION_TWEAK;
#endif
    return v;
}

std::string ProgramVersionText(const TProgramVersion& v) {
    // Without the build macros, Present stays false and the fixed no-version text is returned.
    if (!v.Present) return NO_VERSION_TEXT;
    return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." +
           std::to_string(v.Release) + "(Build " + std::to_string(v.Build) + ")";
}

}  // namespace tarvospeed
