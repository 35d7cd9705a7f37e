// The program's icon for the tray and the windows.
#pragma once

#include <QIcon>

namespace tarvospeed {

// The PNG drawings of "tarvospeed-N.png" in the program folder (N = 16, 22,
// 24, 32, 48, 64), and "tarvospeed.svg" where Qt can read SVG; the style's
// computer icon when none of them can be read, so a tray never shows an empty
// slot.
QIcon program_icon();

}  // namespace tarvospeed
