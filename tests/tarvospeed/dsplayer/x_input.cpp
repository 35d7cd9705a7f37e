/*
 * Sends pointer and key input to an X display through the XTest extension. Each function builds a
 * Connection, which opens the display and gives it up again when XTest is missing, fakes the
 * events, then calls XSync so the server has handled them before the destructor closes the
 * display. Every call stands alone: no connection or state outlives it.
 */
#include "x_input.h"

// Xlib stays in this file: its macros (None, Bool, KeyPress ...) clash with Qt.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace player_test {

namespace {

// One connection to the display for the length of a call.
class Connection {
  public:
    explicit Connection(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        int event = 0, error = 0, major = 0, minor = 0;
        // A display without XTest counts as no connection, so callers get false rather than events
        // the server cannot fake.
        if (dpy_ && !XTestQueryExtension(dpy_, &event, &error, &major, &minor)) {
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
        }
    }
    ~Connection() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return dpy_; }

  private:
    Display* dpy_;
};

}  // namespace

bool x_click(const std::string& display, int x, int y, int clicks) {
    Connection c(display);
    if (!c.get()) return false;
    XTestFakeMotionEvent(c.get(), DefaultScreen(c.get()), x, y, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(c.get(), Button1, True, CurrentTime);
        XTestFakeButtonEvent(c.get(), Button1, False, CurrentTime);
    }
    XSync(c.get(), False);
    return true;
}

bool x_key(const std::string& display, const char* keysym) {
    Connection c(display);
    if (!c.get()) return false;
    const KeyCode code = XKeysymToKeycode(c.get(), XStringToKeysym(keysym));
    // A name with no key on the current keymap, an unknown name included, yields keycode 0.
    if (code == 0) return false;
    XTestFakeKeyEvent(c.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(c.get(), code, False, CurrentTime);
    XSync(c.get(), False);
    return true;
}

}  // namespace player_test
