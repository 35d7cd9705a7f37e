// The twin of the shell's "open" verb: a file opened with the program the
// desktop associates with its type, an address opened in the desktop's web
// browser.
//
// Associations are the freedesktop.org ones, read through GIO: the file's
// content type (shared-mime-info), then the default application for that
// type ("mimeapps.list" and the ".desktop" files under $XDG_CONFIG_HOME,
// $XDG_DATA_HOME and $XDG_DATA_DIRS). The program is started by GIO's own
// launcher (`gio open`), which waits only until the program has started, so
// nothing it starts stays our child.
#pragma once

#include <string>

namespace platform {

enum class DesktopOpen {
    opened,      // the default program was started
    no_program,  // the file's type has no default program: nothing started
    failed       // the file is missing, or the program could not be started
};

// The desktop id ("mpv.desktop") of the default program for the type of the
// file `path`, or "" when it has none (or the file cannot be read).
std::string desktop_default_program(const std::string& path);

// Opens the file `path` with its default program.
DesktopOpen desktop_open_file(const std::string& path);

// Opens `url` ("http://...") with the desktop's handler of its scheme, the
// web browser. 0, or -1 when no browser could be started.
int desktop_open_url(const std::string& url);

}  // namespace platform
