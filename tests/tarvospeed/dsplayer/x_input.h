// Real input through the X server (its XTest extension), for tests that must
// show what the user's mouse and keyboard reach: events come from the server
// as a user's would, through every window on the way, rather than being
// handed to one widget.
//
// Each call opens its own connection to `display`, sends, and waits until the
// server has processed the input (XSync). False when the display or the
// extension is not there.
#pragma once

#include <string>

namespace player_test {

// Moves the pointer to (x, y) of the screen and presses and releases the left
// button `clicks` times in a row (2: a double-click).
bool x_click(const std::string& display, int x, int y, int clicks);

// Presses and releases the key of `keysym` (an X key name such as "Escape").
bool x_key(const std::string& display, const char* keysym);

}  // namespace player_test
