// A test seam of the windowed program, off unless the environment variable
// TARVO_TEST_GUI_PROBE names a folder. Tests of the whole program (under
// Xvfb, with the real helpers) read and drive the main window through files
// there:
//
//   "rows.txt"  rewritten (whole) after each refill of the video list: one
//               line per row, the caption, a tab and the video's path;
//   "command"   read and removed every 100 ms (write it aside and rename it,
//               so that it is read whole); each line is done in order:
//               "trigger <name>" triggers the main window's action of that
//               object name (such as "mniExit"), "grab <file>" saves a PNG
//               picture of the main window, "grab_window <name> <file>" the
//               top-level window of that object name (such as
//               "frmSetting"), "close <name>" closes that window, and
//               "play <row>" plays the list's row (from 0) in the built-in
//               player, as the row's play button does.
#pragma once

#include <QObject>
#include <QTimer>
#include <string>

namespace tarvospeed {

constexpr const char* GUI_PROBE_ENV = "TARVO_TEST_GUI_PROBE";
constexpr int GUI_PROBE_POLL_MS = 100;

class TfrmVideoPreview;

class TGuiProbe : public QObject {
    Q_OBJECT
  public:
    TGuiProbe(TfrmVideoPreview& window, std::string folder);

  private:
    void WriteRows();
    void Poll();

    TfrmVideoPreview& window_;
    std::string folder_;
    QTimer poll_;
};

}  // namespace tarvospeed
