/*
 * Lets a test drive the main window through files in one folder. The probe has the window as its
 * parent; it writes rows.txt at once and after every VideosLoaded. A timer every GUI_PROBE_POLL_MS
 * reads the command file, deletes it, and runs its lines in order. Commands reach the window only
 * through object names, row indices and PlayRow.
 */
#include "gui_probe.h"

#include <QAction>
#include <QApplication>
#include <cstdlib>

#include "frm_video_preview.h"
#include "platform/disk.h"
#include "platform/file.h"
#include "speed/text_util.h"

namespace tarvospeed {

TGuiProbe::TGuiProbe(TfrmVideoPreview& window, std::string folder)
    : QObject(&window), window_(window), folder_(with_slash(std::move(folder))) {
    connect(&window_, &TfrmVideoPreview::VideosLoaded, this, [this] { WriteRows(); });
    connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
    poll_.start(GUI_PROBE_POLL_MS);
    WriteRows();
}

void TGuiProbe::WriteRows() {
    std::string text;
    for (const TVideoRow* row : window_.lswVideos->Rows())
        text += row->Caption() + "\t" + row->Path() + "\n";
    // file_replace writes the whole list each time, so an empty list leaves an empty file.
    platform::file_replace((folder_ + "rows.txt").c_str(), text);
}

void TGuiProbe::Poll() {
    const std::string file = folder_ + "command";
    std::string text;
    // A nonzero result, as when no command file exists yet, waits for the next tick.
    if (platform::file_read_all(file.c_str(), text) != 0) return;
    // Deleted before running, so commands that block are not read and run a second time.
    platform::file_unlink(file.c_str());
    for (const std::string& line : split_lines(text)) {
        std::size_t blank = line.find(' ');
        std::string verb = line.substr(0, blank);
        // A line without a space is all verb with an empty argument.
        std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (verb == "trigger") {
            // Queued: an action that opens a modal window runs its own event
            // loop, in which this poll must go on (a timer does not fire again
            // while its own slot runs).
            if (auto* action = window_.findChild<QAction*>(QString::fromStdString(arg)))
                QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
        } else if (verb == "grab") {
            window_.grab().save(QString::fromStdString(arg), "PNG");
        } else if (verb == "grab_window" || verb == "close") {
            // "<object name>[ <file>]": a top-level window other than the main one.
            const std::size_t sep = arg.find(' ');
            const QString name = QString::fromStdString(arg.substr(0, sep));
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() != name) continue;
                // Every top-level widget with that name is handled; grab_window without a file
                // name does nothing.
                if (verb == "close")
                    w->close();
                else if (sep != std::string::npos)
                    w->grab().save(QString::fromStdString(arg.substr(sep + 1)), "PNG");
            }
        } else if (verb == "play") {
            // atoi yields 0 for text that is not a number, so such a "play" plays the first row
            // when the list has one.
            const int index = std::atoi(arg.c_str());
            if (index >= 0 && index < window_.lswVideos->topLevelItemCount())
                window_.PlayRow(window_.lswVideos->Row(index));
        }
    }
}

}  // namespace tarvospeed
