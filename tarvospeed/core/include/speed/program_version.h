// The version of this build, as the about box shows it: the project's version
// from the build (major, minor, release and build number), which stands in
// for the version resource a Windows program file carries.
#pragma once

#include <string>

namespace tarvospeed {

// The text shown when the build carries no version.
constexpr const char* NO_VERSION_TEXT = "1.0.0 (Build 0)";

struct TProgramVersion {
    bool Present = false;
    unsigned Major = 0, Minor = 0, Release = 0, Build = 0;
};

// This build's version (not present when the build was given none).
TProgramVersion ProgramVersion();

// "major.minor.release(Build build)", or NO_VERSION_TEXT.
std::string ProgramVersionText(const TProgramVersion& v);

}  // namespace tarvospeed
