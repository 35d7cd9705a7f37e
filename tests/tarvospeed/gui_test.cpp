// The main window over a real core, on Qt's offscreen platform (or the X
// display under Xvfb, where the screenshots are taken).
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <regex>

#include "frm_about.h"
#include "frm_setting.h"
#include "frm_video_editor.h"
#include "frm_video_preview.h"
#include "frm_waiting.h"
#include "help_page_view.h"
#include "nginx_process.h"
#include "platform/message_endpoint.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "speed/config_store.h"
#include "speed/program_version.h"
#include "speed/proxy_control.h"
#include "speed_fixture.h"
#include "uFrmSmallPlayer.h"

// Fontconfig and D-Bus keep their caches for the life of the process, by design.
extern "C" const char* __lsan_default_suppressions() {
    // Each line is "leak:" plus a pattern, and LeakSanitizer ignores a leak whose stack has a
    // matching frame. Only these two libraries are excused, so any other leak still fails the run.
    return "leak:libfontconfig\nleak:libdbus-1\n";
}

namespace {

using tarvo_test::read_file;
using tarvo_test::wait_until;
using tarvo_test::write_file;
using tarvospeed::TfrmVideoPreview;
using tarvospeed::TSpeedCore;

// The desktop of this test program, set before anything asks GLib for it
// (which reads the XDG folders once per process): a "player" for FLV videos
// and a "web browser", both noting what they were asked to open in
// "opened.txt"; no program for any other type.
const tarvo_test::TempDir& desktop() {
    // A function-local static, so the folder is made on the first call, lasts until the process
    // ends, and every later call returns the same folder.
    static tarvo_test::TempDir dir;
    // The lambda runs once, inside the static's initialization on the first call. The XDG
    // variables are set only here, which is why app() calls desktop() before the QApplication
    // exists.
    static const bool ready = [] {
        const tarvo_test::TempDir* d = &dir;
        std::filesystem::create_directories(d->file("data/applications"));
        std::filesystem::create_directories(d->file("share"));
        std::filesystem::create_directories(d->file("config"));
        // XDG_DATA_DIRS below replaces the system data folders. Linking the system MIME database
        // into the private folder keeps file types such as video/x-flv recognisable.
        std::filesystem::create_directory_symlink("/usr/share/mime", d->file("share/mime"));
        const std::string note = d->file("note.sh");
        // The script appends its arguments as one line to opened.txt. Both desktop entries run it,
        // so the file ends up listing every file or address handed to the desktop.
        write_file(note, "#!/bin/sh\necho \"$@\" >> '" + d->file("opened.txt") + "'\n");
        // owner_all gives the owner read, write and execute, which the launcher needs to run the
        // script.
        std::filesystem::permissions(note, std::filesystem::perms::owner_all);
        // %f hands the program a local file path; the browser entry below uses %u, so an address
        // reaches the script as given.
        write_file(d->file("data/applications/tarvo-player.desktop"),
                   "[Desktop Entry]\nType=Application\nName=player\nExec=" + note +
                       " %f\nMimeType=video/x-flv;\n");
        write_file(d->file("data/applications/tarvo-web.desktop"),
                   "[Desktop Entry]\nType=Application\nName=web\nExec=" + note +
                       " %u\nMimeType=x-scheme-handler/http;\n");
        // mimeapps.list in the config folder makes these two entries the defaults. Every other
        // type has no program, which the double-click case relies on for its .wmv file.
        write_file(d->file("config/mimeapps.list"),
                   "[Default Applications]\nvideo/x-flv=tarvo-player.desktop\n"
                   "x-scheme-handler/http=tarvo-web.desktop\n");
        ::setenv("XDG_DATA_HOME", d->file("data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", d->file("share").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", d->file("config").c_str(), 1);
        return true;
    }();
    (void)ready;
    return dir;
}

// The desktop folder is shared by the whole process, so this file piles up lines across cases.
// Tests therefore search it with find rather than comparing the whole text.
std::string opened() { return read_file(desktop().file("opened.txt")); }

// The project's version as the build gave it to this test.
const std::string kBuildVersion = TARVO_BUILD_VERSION_TEXT;

QApplication& app() {
    // QApplication keeps a reference to argc and to the argv pointers, so both must outlive it; as
    // statics they last for the whole process.
    static int argc = 1;
    static char name[] = "tarvospeed_gui_tests";
    static char* argv[] = {name, nullptr};
    // The XDG variables must be in place before Qt or GLib reads them, so the desktop is prepared
    // before the application is made.
    desktop();
    // With no X display the offscreen platform is used and the tests run headless. With DISPLAY
    // set, as under Xvfb, the real platform is used and the screenshot cases can run.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept to the very end: tearing the X connection down among the other
    // static objects of the process crashes in Qt.
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Each case gets a fresh SpeedEnv folder, a cache folder in it, and a tarvospeed.ini naming a
// wrapper program. make_window then builds the core and the window over that folder, and TearDown
// takes them down in reverse order.
class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        // Tests append file names straight onto this path (cache + "a.flv"), and the settings case
        // expects CachePath to equal it exactly.
        cache = env.make_cache();
        ASSERT_FALSE(cache.empty());
        // The wrapper's name is unique to this case, so its process can be found, waited for and
        // killed by name without touching another run's helpers.
        wrapper = speed_test::SpeedEnv::unique_name("tw");
        // A copy of sleep under the unique name, which the ini below names as proxy_wrap_process
        // with 300 as proxy_wrap_param. Starting acceleration then launches a process only this
        // case uses.
        std::filesystem::copy_file("/bin/sleep", env.dir.file(wrapper));
        write_file(env.dir.file("tarvospeed.ini"),
                   "[server]\nproxy_wrap_process=" + wrapper + "\nproxy_wrap_param=300\n");
    }
    // The window goes before the core it was built over. Finish stops the core, and KillProcesses
    // ends any wrapper still running, so no process outlives the case.
    void TearDown() override {
        window.reset();
        if (core) core->Finish();
        tarvospeed::TQlProxyControl::KillProcesses(wrapper);
    }

    // The core reads its folder when built, so files a case writes beforehand (make_library, a
    // rewritten tarvospeed.ini) are what the core starts with. Cases that change them later must
    // build the window again.
    void make_window() {
        core = std::make_unique<TSpeedCore>(env.dir.folder());
        // Create must return 0; ASSERT in this void helper only leaves the helper, and the case
        // then fails on the recorded failure.
        ASSERT_EQ(core->Create(), 0);
        window = std::make_unique<TfrmVideoPreview>(*core);
        // No dialog may wait for a user here: a case answers what it expects.
        window->Ask = [](const QString&, const QString& text, QMessageBox::StandardButtons) {
            ADD_FAILURE() << "unexpected question: " << text.toStdString();
            return QMessageBox::Cancel;
        };
        window->Inform = [](const QString&, const QString& text) {
            ADD_FAILURE() << "unexpected notice: " << text.toStdString();
        };
        window->ChooseSaveFile = [](const QString& title, const QString&) {
            ADD_FAILURE() << "unexpected dialog: " << title.toStdString();
            return QString();
        };
        // Both choosers take two strings and return a path, so the same failing lambda serves for
        // folders too.
        window->ChooseFolder = window->ChooseSaveFile;
    }

    // Looks only at the direct children of the My Tags node and returns the first whose text
    // matches, or null when none does.
    QTreeWidgetItem* tag_node(const QString& name) {
        for (int i = 0; i < window->nodeMyTags->childCount(); ++i)
            if (window->nodeMyTags->child(i)->text(0) == name) return window->nodeMyTags->child(i);
        return nullptr;
    }

    // Selects the rows whose captions are listed, and only those.
    void select_rows(const QStringList& captions) {
        // Clearing first means rows left selected by an earlier step do not stay selected.
        window->lswVideos->clearSelection();
        for (auto* row : window->lswVideos->Rows())
            if (captions.contains(row->text(0))) row->setSelected(true);
    }
    // The first row whose caption column matches, or null. The cases keep captions distinct, so
    // first means only.
    tarvospeed::TVideoRow* row_of(const QString& caption) {
        for (auto* row : window->lswVideos->Rows())
            if (row->text(0) == caption) return row;
        return nullptr;
    }
    // Drags `data` over `node` and drops it there, through the tree's events;
    // true when the drop was taken.
    bool drop(QTreeWidgetItem* node, const QMimeData& data) {
        // Drag events go to the viewport, where the item view handles them, at the node's centre
        // in viewport coordinates as visualItemRect gives them.
        QWidget* viewport = window->trvSpecials->viewport();
        QPointF at = window->trvSpecials->visualItemRect(node).center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        // A refused enter ends the sequence, as in a real drag: the view gets no move or drop
        // after it.
        if (!enter.isAccepted()) return false;
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        if (!move.isAccepted()) return false;
        // QDropEvent takes a QPointF while the enter and move events take a QPoint, hence the
        // conversion above.
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &dropped);
        return dropped.isAccepted();
    }
    // A ready-made Ask that returns b whatever is asked, for cases that only need the answer.
    static auto answer(QMessageBox::StandardButton b) {
        return [b](const QString&, const QString&, QMessageBox::StandardButtons) { return b; };
    }
    // A key pressed and released on `to`, and what it queued done.
    void key(QWidget* to, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, key, mods);
        QApplication::sendEvent(to, &press);
        QKeyEvent release(QEvent::KeyRelease, key, mods);
        QApplication::sendEvent(to, &release);
        // processEvents runs whatever the key queued, such as an editor's commit, before the
        // caller looks at the result.
        QApplication::processEvents();
    }

    // Captions of the top-level rows in display order, which the sorting cases compare directly.
    QStringList rows() {
        QStringList out;
        for (int i = 0; i < window->lswVideos->topLevelItemCount(); ++i)
            out << window->lswVideos->topLevelItem(i)->text(0);
        return out;
    }

    // Three cache files, one a library entry in the tag "电影".
    void make_library() {
        // The sizes matter later: a.flv has 5 bytes and b.flv 6. That is the Size the editor and
        // rename cases check, and the 11 bytes the status-bar case adds to big.flv.
        write_file(cache + "a.flv", "FLV a");
        write_file(cache + "b.flv", "FLV bb");
        write_file(cache + "c.flv.part", "part");
        // Only a.flv becomes a library entry; b.flv is listed from the cache folder alone, and
        // c.flv.part is the unfinished download the clear cases delete.
        write_file(env.dir.file("videos.xml"),
                   speed_test::one_video_xml(cache + "a.flv", "A video"));
        // The first tag gets index 1 and the second index 2, the numbers the tag cases look up
        // with FindByIndex.
        write_file(env.dir.file("specials.xml"),
                   speed_test::two_tags_xml("\xb5\xe7\xd3\xb0", "empty"));  // "电影" in GBK
    }

    // env is declared first and so destroyed last, after the window and core that use its files.
    speed_test::SpeedEnv env;
    std::string cache, wrapper;
    std::unique_ptr<TSpeedCore> core;
    std::unique_ptr<TfrmVideoPreview> window;
};

TEST_F(MainWindow, TrayStartTogglesCaptionImageAndHelpers) {
    make_window();
    EXPECT_EQ(window->windowTitle(), "塔沃-视频加速器");
    // Made, not shown: the window starts hidden and is reached through the tray.
    EXPECT_FALSE(window->isVisible()) << "starts in the tray";
    EXPECT_EQ(window->mniStart->text(), "启动加速(&S)");
    // The checkable Start action starts acceleration, which launches the wrapper named in
    // tarvospeed.ini. Its text, check state and imageIndex property switch together.
    window->mniStart->trigger();
    EXPECT_TRUE(window->mniStart->isChecked());
    EXPECT_EQ(window->mniStart->text(), "停止加速(&S)");
    EXPECT_EQ(window->mniStart->property("imageIndex").toInt(), 6);
    // The process may appear a moment after the trigger returns, so it is polled with wait_until
    // rather than checked once.
    EXPECT_TRUE(wait_until([&] { return tarvospeed::TQlProxyControl::ProcessExists(wrapper); }));

    window->mniStart->trigger();
    EXPECT_FALSE(window->mniStart->isChecked());
    EXPECT_EQ(window->mniStart->text(), "启动加速(&S)");
    EXPECT_EQ(window->mniStart->property("imageIndex").toInt(), 5);
    // Stopping must end the wrapper as well, again polled, since the process can take a moment to
    // go.
    EXPECT_TRUE(wait_until([&] { return !tarvospeed::TQlProxyControl::ProcessExists(wrapper); }));
    EXPECT_EQ(window->mniExit->text(), "退出(&X)");
    // 1800000 ms is half an hour, the interval of the timer that clears part files.
    EXPECT_EQ(window->timClear->interval(), 1800000);
}

TEST_F(MainWindow, SelectingATagFiltersTheList) {
    make_library();
    make_window();
    // Selecting a node refills the list for it. All shows the library entry and the plain cache
    // file; c.flv.part is not listed.
    window->trvSpecials->setCurrentItem(window->nodeAll);
    QStringList all = rows();
    // Sorted because only which rows show is checked here, not their order.
    all.sort();
    EXPECT_EQ(all, (QStringList{"A video", "未命名"}));
    ASSERT_NE(tag_node("电影"), nullptr);
    window->trvSpecials->setCurrentItem(tag_node("电影"));
    EXPECT_EQ(rows(), QStringList{"A video"});
    window->trvSpecials->setCurrentItem(tag_node("empty"));
    EXPECT_TRUE(rows().isEmpty());
    // The My Tags parent is not a tag itself and lists nothing.
    window->trvSpecials->setCurrentItem(window->nodeMyTags);
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(MainWindow, DroppingRowsOnATagGivesThePlainFileAnEntryAndSaves) {
    make_library();
    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // The plain cache file b.flv, listed under its default caption.
    select_rows({"未命名"});
    // What the list's drag carries, dropped through the tree's own events.
    tarvospeed::TDraggedVideos dragged;
    // The payload the list's own drag would carry: path and caption of each selected row.
    for (auto* row : window->lswVideos->SelectedRows())
        dragged.emplace_back(row->Path(), row->Caption());
    ASSERT_EQ(dragged.size(), 1u);
    std::unique_ptr<QMimeData> data(tarvospeed::make_video_drag(dragged));
    // nodeAll refuses the drag at some stage, so drop() returns false and nothing is saved.
    EXPECT_FALSE(drop(window->nodeAll, *data)) << "only a tag takes a drop";
    QMimeData text;
    text.setText("b.flv");
    // Plain text without the video payload is refused even over a tag.
    EXPECT_FALSE(drop(tag_node("empty"), text)) << "only videos from the list";
    ASSERT_TRUE(drop(tag_node("empty"), *data));
    // The drop saves the library at once: videos.xml gains an entry for b.flv, titled as its row,
    // in tag 2.
    std::string xml = read_file(env.dir.file("videos.xml"));
    std::size_t at = xml.find("path=\"" + cache + "b.flv\"");
    ASSERT_NE(at, std::string::npos) << xml;
    EXPECT_NE(xml.find("title=\"" + std::string("\xce\xb4\xc3\xfc\xc3\xfb") + "\""),
              std::string::npos)
        << "titled as its row, in GBK: " << xml;
    // Searching from the b.flv entry's position ties index 2 to that entry, not to a.flv's entry
    // earlier in the file.
    EXPECT_NE(xml.find("<item index=\"2\"/>", at), std::string::npos) << xml;
    window->trvSpecials->setCurrentItem(tag_node("empty"));
    EXPECT_EQ(rows(), QStringList{"未命名"});
}

TEST_F(MainWindow, TheDragShowsItsTextBesideTheCursor) {
    make_library();
    make_window();
    // The drag picture is one line of the hint text in the window's font: the text's advance wide
    // and one line height tall.
    QPixmap picture = tarvospeed::video_drag_pixmap(window->font());
    QFontMetrics metrics(window->font());
    EXPECT_EQ(picture.width(), metrics.horizontalAdvance("复制视频到想要加入的标签"));
    EXPECT_EQ(picture.height(), metrics.height());
    tarvospeed::TDraggedVideos two = {{"/c/a b.flv", "标题 一"}, {"/c/x.flv", "未命名"}};
    std::unique_ptr<QMimeData> data(tarvospeed::make_video_drag(two));
    // make_video_drag and read_video_drag round-trip: paths with spaces and non-ASCII captions
    // come back equal and in order.
    EXPECT_EQ(tarvospeed::read_video_drag(data.get()), two);
}

TEST_F(MainWindow, DeleteFromDiskRemovesTheFileSendsDelAndUpdatesTheList) {
    make_library();
    make_window();
    window->mniStart->trigger();  // the pipe listener runs with acceleration
    speed_test::ProxyEnd proxy;
    // open is retried until the core's end of the pipe exists, up to wait_until's limit.
    ASSERT_TRUE(wait_until([&] { return proxy.open() == 0; }));
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // Selects exactly the A video row and deselects the other.
    for (int i = 0; i < window->lswVideos->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = window->lswVideos->topLevelItem(i);
        row->setSelected(row->text(0) == "A video");
    }
    QString asked;
    window->Ask = [&](const QString& caption, const QString& text, QMessageBox::StandardButtons) {
        asked = caption + "|" + text;
        return QMessageBox::Yes;
    };
    // In All, a Yes deletes the file, removes the row, sends a delete command to the proxy and
    // drops the entry from videos.xml.
    window->DeleteVideos();
    EXPECT_EQ(asked, "塔沃提示|确定从磁盘上删除吗？");
    EXPECT_FALSE(std::filesystem::exists(cache + "a.flv"));
    EXPECT_EQ(rows(), QStringList{"未命名"});
    char buf[platform::PIPE_MESSAGE_MAX];
    // Waits up to 10000 ms for one message. A zero or negative n gives an empty string, so a
    // timeout fails the comparison rather than reading buf.
    long n = proxy.read(buf, sizeof buf, 10000);
    // The expected bytes: the text DELRES_PATH=, the full path, then one NUL, all in a single
    // read.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "DELRES_PATH=" + cache + "a.flv" + std::string(1, '\0'));
    EXPECT_EQ(read_file(env.dir.file("videos.xml")).find("a.flv"), std::string::npos);
}

TEST_F(MainWindow, DeleteInATagAsksAndKeepsTheFilesOnNo) {
    make_library();
    make_window();
    window->trvSpecials->setCurrentItem(tag_node("电影"));
    ASSERT_EQ(rows(), QStringList{"A video"});
    window->lswVideos->topLevelItem(0)->setSelected(true);
    QString asked;
    window->Ask = [&](const QString& caption, const QString& text, QMessageBox::StandardButtons b) {
        asked = caption + "|" + text;
        // Inside a tag the question offers three answers and quotes the tag's name.
        EXPECT_EQ(b, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        return QMessageBox::Cancel;
    };
    window->DeleteVideos();
    EXPECT_EQ(asked,
              "塔沃提示|将从\"电影\"标签中删除，同时也删除磁盘文件吗?\r\n删除请按\"是\", "
              "否则请按\"否\"。");
    EXPECT_EQ(rows(), QStringList{"A video"}) << "Cancel changes nothing";

    // No takes the entry out of the tag only: the row goes, the file stays, and videos.xml keeps
    // a.flv without any specials element.
    window->Ask = answer(QMessageBox::No);
    window->DeleteVideos();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(std::filesystem::exists(cache + "a.flv"));
    std::string xml = read_file(env.dir.file("videos.xml"));
    EXPECT_NE(xml.find("a.flv"), std::string::npos);
    EXPECT_EQ(xml.find("<specials>"), std::string::npos) << xml;
}

TEST_F(MainWindow, DeleteInATagOnYesDeletesTheFileAndKeepsTheEntry) {
    make_library();
    make_window();
    window->trvSpecials->setCurrentItem(tag_node("电影"));
    window->lswVideos->topLevelItem(0)->setSelected(true);
    // Yes deletes the file but leaves the library entry in the core.
    window->Ask = answer(QMessageBox::Yes);
    window->DeleteVideos();
    // The file is gone while FindByPath still finds the entry.
    EXPECT_FALSE(std::filesystem::exists(cache + "a.flv"));
    EXPECT_NE(core->Manager->Videos.FindByPath(cache + "a.flv"), nullptr);
    window->trvSpecials->setCurrentItem(window->nodeAll);
    EXPECT_EQ(rows(), QStringList{"未命名"}) << "its file gone, the entry shows nowhere";
}

TEST(ProgramVersion, TextOfAVersionAndOfNone) {
    // A present version prints as major.minor.release(Build n).
    EXPECT_EQ(tarvospeed::ProgramVersionText({true, 2, 3, 4, 5}), "2.3.4(Build 5)");
    EXPECT_EQ(tarvospeed::ProgramVersionText({true, 1, 0, 0, 0}), "1.0.0(Build 0)");
    // A default version, Present false, prints a fixed text with a space before the parenthesis,
    // unlike the present 1.0.0 case above.
    EXPECT_EQ(tarvospeed::ProgramVersionText({}), "1.0.0 (Build 0)");
}

TEST_F(MainWindow, AboutBoxShowsNameVersionAndLink) {
    // This case writes its own ini with a download_page, which the about box shows as its link;
    // acceleration is never started, so no proxy_wrap_param is needed.
    write_file(env.dir.file("tarvospeed.ini"),
               "[server]\nproxy_wrap_process=" + wrapper +
                   "\n[web]\ndownload_page=http://127.0.0.1/download\n");
    make_window();
    tarvospeed::TfrmAbout& about = *window->frmAbout;
    // The build's version (the project's), in the version resource's form.
    ASSERT_TRUE(tarvospeed::ProgramVersion().Present);
    // kBuildVersion comes from the build's TARVO_BUILD_VERSION_TEXT, so the label follows the
    // project's version without editing the test.
    EXPECT_EQ(about.lblVersion->text(), QString::fromStdString("当前版本：" + kBuildVersion));
    EXPECT_EQ(about.lblLink->text(), "http://127.0.0.1/download");
    EXPECT_EQ(about.btnClose->text(), "关闭");
    // The menu action shows the about box, and its Close button hides it again.
    window->mniAbout->trigger();
    EXPECT_TRUE(about.isVisible());
    about.btnClose->click();
    EXPECT_FALSE(about.isVisible());
}

TEST_F(MainWindow, RefreshIsOldestFirstAndTheDateColumnFlipsIt) {
    make_library();
    make_window();
    // A time some hours before now, on the file clock std::filesystem uses for write times.
    auto when = [](int hours_ago) {
        return std::chrono::file_clock::now() - std::chrono::hours(hours_ago);
    };
    std::filesystem::last_write_time(cache + "a.flv", when(1));
    // b.flv, five hours old, is older than a.flv at one hour.
    std::filesystem::last_write_time(cache + "b.flv", when(5));
    window->trvSpecials->setCurrentItem(window->nodeAll);  // the refresh
    // The library entry's date came from the file when it was loaded.
    core->Manager->Videos.FindByPath(cache + "a.flv")->Time = std::time(nullptr) - 3600;
    window->LoadVideos();
    // Default order is by time ascending: b.flv (5 hours) before a.flv (1 hour).
    EXPECT_EQ(rows(), (QStringList{"未命名", "A video"})) << "oldest first";
    // A click on the date column flips to newest first, and a second click flips back.
    window->SortByColumn(1);
    EXPECT_EQ(rows(), (QStringList{"A video", "未命名"})) << "newest first";
    window->SortByColumn(1);
    EXPECT_EQ(rows(), (QStringList{"未命名", "A video"}));
    window->SortByColumn(2);  // another column keeps the direction: larger first
    EXPECT_EQ(rows(), (QStringList{"未命名", "A video"}));
}

TEST_F(MainWindow, TagEditsKeepNamesUniqueAndSaveTheTree) {
    make_library();
    make_window();
    QString shown;
    window->Inform = [&](const QString&, const QString& t) { shown = t; };
    // A new tag below "我的标签".
    auto* fresh = new QTreeWidgetItem(QStringList{""});
    fresh->setData(0, Qt::UserRole + 1, tarvospeed::TAG_STATE_INDEX);
    window->nodeMyTags->addChild(fresh);
    // The name is trimmed, the new tag takes index 3 (next after the two loaded), and the tree is
    // saved at once.
    EXPECT_TRUE(window->FinishTagEdit(fresh, "  纪录片 ", true));
    EXPECT_NE(read_file(env.dir.file("specials.xml")).find("index=\"3\""), std::string::npos);
    // A sibling's name is refused; the new node goes, a renamed one keeps its name.
    auto* dup = new QTreeWidgetItem(QStringList{""});
    dup->setData(0, Qt::UserRole + 1, tarvospeed::TAG_STATE_INDEX);
    window->nodeMyTags->addChild(dup);
    // Names compare without regard to case, so EMPTY clashes with empty. The refused new node is
    // removed, leaving three children.
    EXPECT_FALSE(window->FinishTagEdit(dup, "EMPTY", true));
    EXPECT_EQ(shown, "已经有个标签叫做\"EMPTY\"了");
    EXPECT_EQ(window->nodeMyTags->childCount(), 3);
    // A rename to a taken name returns false and restores the old name; a blank name returns false
    // with a message.
    EXPECT_FALSE(window->FinishTagEdit(tag_node("电影"), "empty", false));
    EXPECT_EQ(tag_node("电影")->text(0), "电影");
    EXPECT_FALSE(window->FinishTagEdit(tag_node("电影"), "  ", false));
    EXPECT_EQ(shown, "请输入有效的标签名,中文,字母均可");
    EXPECT_TRUE(window->FinishTagEdit(tag_node("电影"), "电影2", false));
    // Deleting tag 2 leaves indexes 1 and 3. Indexes are not renumbered, so after reloading
    // FindByIndex(2) is null.
    window->DeleteTag(tag_node("empty"));
    tarvospeed::TVideoCategoryTree back;
    ASSERT_EQ(back.LoadFromXml(env.dir.file("specials.xml")), 0);
    ASSERT_EQ(back.Root().Children.size(), 2u);
    EXPECT_EQ(back.FindByIndex(1)->Name, "电影2");
    EXPECT_EQ(back.FindByIndex(3)->Name, "纪录片");
    EXPECT_EQ(back.FindByIndex(2), nullptr);
}

// A tree that cannot be written: the user hears of it, and the tag is
// there all the same.
TEST_F(MainWindow, TagEditsThatCannotBeSavedAreToldAndKept) {
    make_library();
    make_window();
    std::vector<QString> shown;
    window->Inform = [&](const QString&, const QString& t) { shown.push_back(t); };
    // A folder where the specials file was makes every save of the tree fail.
    std::filesystem::remove(core->SpecialsFile());
    std::filesystem::create_directory(core->SpecialsFile());
    // The message expected for each failed save: a fixed text, a space, then the file's path.
    const QString told = "无法保存 " + QString::fromStdString(core->SpecialsFile());
    auto* fresh = new QTreeWidgetItem(QStringList{""});
    fresh->setData(0, Qt::UserRole + 1, tarvospeed::TAG_STATE_INDEX);
    window->nodeMyTags->addChild(fresh);
    EXPECT_TRUE(window->FinishTagEdit(fresh, "纪录片", true));
    // In memory the edit stands: the node carries tag 3 and the core's tree holds it.
    EXPECT_EQ(tarvospeed::TTagTreeView::TagOf(fresh), 3);
    ASSERT_NE(core->Manager->Categories.FindByIndex(3), nullptr);
    EXPECT_TRUE(window->FinishTagEdit(tag_node("empty"), "空", false));
    EXPECT_EQ(core->Manager->Categories.FindByIndex(2)->Name, "空");
    window->DeleteTag(tag_node("电影"));
    EXPECT_EQ(core->Manager->Categories.FindByIndex(1), nullptr);
    // Three edits, three failed saves, one identical message each.
    EXPECT_EQ(shown, (std::vector<QString>{told, told, told}));
    // One tag added and one deleted: still two children.
    EXPECT_EQ(window->nodeMyTags->childCount(), 2);
}

TEST_F(MainWindow, ClearDeletesPartFilesOnly) {
    make_library();
    make_window();
    // Only the file ending in .part goes; whole videos in the cache stay.
    window->ClearPartFiles();
    EXPECT_FALSE(std::filesystem::exists(cache + "c.flv.part"));
    EXPECT_TRUE(std::filesystem::exists(cache + "a.flv"));
    EXPECT_TRUE(std::filesystem::exists(cache + "b.flv"));
}

struct ConfigCase {
    const char* what;
    std::string path;  // "@" stands for the test folder
    // The download space in megabytes, set in the spin box.
    int space;
    const char* message;  // "" when valid
};

TEST_F(MainWindow, SettingsValidateWithTheirMessages) {
    make_window();
    write_file(env.dir.file("a-file"), "x");
    // 1 << 30 megabytes is far more than any test disk has free, so the free-space check refuses
    // it.
    const ConfigCase cases[] = {
        {"empty path", "  ", 200, "请选定或输入保存视频的文件路径"},
        {"a file, not a folder we may write", "@a-file", 200, "您选择的目录不可写入"},
        {"below the minimum", "@cache", 99, "下载空间最少为100M"},
        {"more than the disk holds", "@cache", 1 << 30,
         "您设置的下载占用空间已经超过了磁盘的剩余空间。"},
        {"a new folder is made", "@new/nested", 100, ""},
    };
    // A new dialog per case, so no value or refusal carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
        EXPECT_EQ(dlg.windowTitle(), "参数设置");
        dlg.ShowSettings();
        QString shown;
        // Message is replaced after ShowSettings, so validation messages land in shown instead of
        // a box.
        dlg.fraConfig->Message = [&](const QString& t) { shown = t; };
        std::string path = c.path;
        // A leading '@' becomes the test folder plus a slash; other paths stay as written.
        if (!path.empty() && path[0] == '@') path = env.dir.str() + "/" + path.substr(1);
        dlg.fraConfig->edtTempPath->setText(QString::fromStdString(path));
        dlg.fraConfig->edtMaxSpace->setValue(c.space);
        // Validate returns true exactly when no message is expected, and the second check demands
        // that a valid case showed nothing.
        EXPECT_EQ(dlg.fraConfig->Validate(), std::string(c.message).empty());
        EXPECT_EQ(shown.toStdString(), c.message);
    }
    // Validating the last case created both levels of the new folder.
    EXPECT_TRUE(std::filesystem::is_directory(env.dir.file("new/nested")));
}

TEST_F(MainWindow, SettingsSaveWritesTheRegistryAndAsksToRestart) {
    make_window();
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    dlg.ShowSettings();
    QString asked;
    // Returning false declines the restart offered after the save; the text of the question is
    // still recorded.
    dlg.Ask = [&](const QString& t) {
        asked = t;
        return false;
    };
    // 150 MB and autostart on; the changed limit brings up the restart question.
    dlg.fraConfig->edtMaxSpace->setValue(150);
    dlg.fraConfig->chkStart->setChecked(true);
    ASSERT_TRUE(dlg.Save());
    EXPECT_TRUE(asked.startsWith("修改下载磁盘空间限制不会立即生效")) << asked.toStdString();
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::open(platform::RegRoot::local_machine,
                                     tarvospeed::SETTINGS_REGISTRY_KEY, key),
              0);
    platform::RegValue v;
    ASSERT_EQ(key.query("MaxSpace", v), 0);
    // The limit is stored as a DWORD value in megabytes.
    EXPECT_EQ(v.dword, 150u);
    ASSERT_EQ(key.query("CachePath", v), 0);
    // CachePath equals the cache path as the fixture made it, trailing separator and all.
    EXPECT_EQ(v.text, cache);
    EXPECT_TRUE(tarvospeed::ReadAutoStart());
    // The autostart file runs the program path given to the dialog, quoted.
    EXPECT_NE(read_file(tarvospeed::AutoStartFile()).find("Exec=\"/opt/tarvo/tarvospeed\""),
              std::string::npos);

    asked.clear();
    // Given without a trailing separator, the path is stored with one: folder + other becomes
    // other/.
    dlg.fraConfig->edtTempPath->setText(QString::fromStdString(env.dir.folder() + "other"));
    dlg.fraConfig->chkStart->setChecked(false);
    ASSERT_TRUE(dlg.Save());
    EXPECT_TRUE(asked.startsWith("修改视频文件保存目录不会立即生效")) << asked.toStdString();
    EXPECT_FALSE(tarvospeed::ReadAutoStart());
    // Turning autostart off removes the file instead of rewriting it.
    EXPECT_FALSE(std::filesystem::exists(tarvospeed::AutoStartFile()));
    ASSERT_EQ(key.query("CachePath", v), 0);
    EXPECT_EQ(v.text, env.dir.folder() + "other/");
}

// The fast-download box shows [store] fast_schedule of the proxy's ini next to
// the programs; saving a change writes it there, keeps the file's other
// lines, and asks to restart the helpers, which read the file at start.
TEST_F(MainWindow, SettingsFastDownloadFollowsTheProxysIni) {
    make_window();
    const std::string ini = env.dir.folder() + "tarvoproxy.ini";
    // fast_schedule=1 checks the box; listen_port is there to show other keys survive the save.
    write_file(ini, "[proxy]\nlisten_port=28081\n[store]\nfast_schedule=1\n");
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    dlg.ShowSettings();
    EXPECT_TRUE(dlg.fraConfig->chkFast->isChecked());
    QString asked;
    dlg.Ask = [&](const QString& t) {
        asked = t;
        return false;
    };
    dlg.fraConfig->chkFast->setChecked(false);
    ASSERT_TRUE(dlg.Save());
    EXPECT_TRUE(asked.startsWith("修改快速下载设置不会立即生效")) << asked.toStdString();
    // Unchecking writes 0 and leaves listen_port as it was.
    EXPECT_EQ(platform::profile_read_int("store", "fast_schedule", -1, ini.c_str()), 0);
    EXPECT_EQ(platform::profile_read_int("proxy", "listen_port", -1, ini.c_str()), 28081);

    // Without the file the proxy runs the gradual schedule: the box is clear.
    std::filesystem::remove(ini);
    // ShowSettings reads the file again each time, so a missing file clears the box.
    dlg.ShowSettings();
    EXPECT_FALSE(dlg.fraConfig->chkFast->isChecked());
}

// The check box of HTML5 video shows and sets the proxy's accel_range, and
// keeps the rest of the proxy's file.
TEST_F(MainWindow, SettingsAccelRangeCheckBoxIsTheProxysKey) {
    make_window();
    const std::string ini = env.dir.folder() + "tarvoproxy.ini";
    // CRLF line ends: the save must keep them and change nothing but accel_range's value.
    write_file(ini, "[proxy]\r\nlisten_port=28081\r\naccel_range=1\r\n");
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    dlg.Ask = [](const QString&) { return false; };
    dlg.ShowSettings();
    EXPECT_TRUE(dlg.fraConfig->chkAccelRange->isChecked());
    dlg.fraConfig->chkAccelRange->setChecked(false);
    ASSERT_TRUE(dlg.Save());
    // Compared byte for byte, so any rewrite of the other lines or their line ends would fail.
    EXPECT_EQ(read_file(ini), "[proxy]\r\nlisten_port=28081\r\naccel_range=0\r\n");
    dlg.ShowSettings();
    EXPECT_FALSE(dlg.fraConfig->chkAccelRange->isChecked());
    std::filesystem::remove(ini);  // without the key (or the file) the proxy keeps it off
    dlg.ShowSettings();
    EXPECT_FALSE(dlg.fraConfig->chkAccelRange->isChecked());
}

// HTTPS interception: the switch and the list go to tarvoproxy.ini, the
// authority of an old list leaves the browser stores at once, and the line
// below names the stores that hold it.
TEST_F(MainWindow, SettingsHttpsWritesTheProxyIniAndNamesTheStores) {
    make_window();
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    std::vector<std::string> ran;
    std::string held;
    // RunCa replaces the certificate tool: it records each command and, for status, returns held,
    // one holds line per store.
    dlg.fraConfig->RunCa = [&](const std::string& command, std::string& out) {
        ran.push_back(command);
        out = command == "status" ? held : "";
        return 0;
    };
    dlg.Ask = [](const QString&) { return false; };
    dlg.ShowSettings();
    // ShowSettings runs status; with empty output the label says no browser store holds the
    // authority.
    EXPECT_EQ(dlg.fraConfig->lblHttpsStores->text().toStdString(), "本机证书未安装到任何浏览器");
    EXPECT_FALSE(dlg.fraConfig->chkHttps->isChecked());

    ran.clear();
    // A save with nothing changed runs no command at all.
    ASSERT_TRUE(dlg.Save());
    EXPECT_EQ(ran, std::vector<std::string>{}) << "nothing changed, nothing run";

    dlg.fraConfig->chkHttps->setChecked(true);
    // Spaces around the host list are trimmed before it is written.
    dlg.fraConfig->edtHttpsHosts->setText(" video.test;1.2.3.4:8443 ");
    held = "holds /home/u/.pki/nssdb\nholds /home/u/.mozilla/firefox/p\n";
    ASSERT_TRUE(dlg.Save());
    // With the restart declined, only remove and status run; intercept and hosts go to
    // tarvoproxy.ini in the program folder.
    EXPECT_EQ(ran, (std::vector<std::string>{"remove", "status"}));
    const std::string ini = env.dir.file("tarvoproxy.ini");
    EXPECT_EQ(platform::profile_read_int("https", "intercept", 0, ini.c_str()), 1);
    char hosts[256] = "";
    platform::profile_read_string("https", "hosts", "", hosts, sizeof hosts, ini.c_str());
    EXPECT_STREQ(hosts, "video.test;1.2.3.4:8443");
    // The label joins the paths from the holds lines with "; ".
    EXPECT_EQ(dlg.fraConfig->lblHttpsStores->text().toStdString(),
              "本机证书已安装到: /home/u/.pki/nssdb; /home/u/.mozilla/firefox/p");

    ran.clear();
    held.clear();
    dlg.fraConfig->chkHttps->setChecked(false);
    ASSERT_TRUE(dlg.Save());
    EXPECT_EQ(ran, (std::vector<std::string>{"remove", "status"}));
    // Turning HTTPS off runs the same two commands and writes intercept=0.
    EXPECT_EQ(platform::profile_read_int("https", "intercept", 1, ini.c_str()), 0);
}

// Turning HTTPS on and answering yes: the old authority leaves the stores,
// the helpers start again (the proxy makes the new authority as it starts),
// and the installing is tried until the authority is there; then the line
// names the stores.
TEST_F(MainWindow, SettingsHttpsOnRestartsTheHelpersThenInstallsOnceTheAuthorityIsMade) {
    make_window();
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    std::vector<std::string> ran;
    int not_made_yet = 2;  // installs the running proxy answers before its authority is there
    bool installed = false;
    // install fails while the wrapper is not running and for the first two tries once it is;
    // status reports a store only after an install succeeded.
    dlg.fraConfig->RunCa = [&](const std::string& command, std::string& out) {
        ran.push_back(command);
        out = command == "status" && installed ? "holds /home/u/.pki/nssdb\n" : "";
        if (command != "install") return 0;
        // Without the helper running there is no authority to install.
        if (!tarvospeed::TQlProxyControl::ProcessExists(wrapper) || not_made_yet-- > 0) return 1;
        installed = true;
        return 0;
    };
    QString asked;
    dlg.Ask = [&](const QString& t) {
        asked = t;
        return true;
    };
    dlg.ShowSettings();
    // Acceleration is off before the save; the yes to the restart question is what starts it.
    ASSERT_FALSE(core->Accelerating());
    ran.clear();
    dlg.fraConfig->chkHttps->setChecked(true);
    dlg.fraConfig->edtHttpsHosts->setText("video.test");
    ASSERT_TRUE(dlg.Save());

    EXPECT_TRUE(asked.startsWith("HTTPS 网站的设置需要重新启动加速器才能生效"))
        << asked.toStdString();
    EXPECT_TRUE(core->Accelerating());
    EXPECT_TRUE(tarvospeed::TQlProxyControl::ProcessExists(wrapper));
    // remove, the installs until one is taken, then the line's status.
    ASSERT_GE(ran.size(), 5u);
    EXPECT_EQ(ran.front(), "remove");
    EXPECT_EQ(ran.back(), "status");
    // With remove first and status last, this count means every command between them is an
    // install.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "install"), static_cast<long>(ran.size()) - 2);
    EXPECT_TRUE(installed);
    EXPECT_EQ(dlg.fraConfig->lblHttpsStores->text().toStdString(),
              "本机证书已安装到: /home/u/.pki/nssdb");
    const std::string ini = env.dir.file("tarvoproxy.ini");
    EXPECT_EQ(platform::profile_read_int("https", "intercept", 0, ini.c_str()), 1);
}

// After a save refused for an invalid value, the window's X and Esc do not
// close the dialog; a valid save does, and so does Cancel.
TEST_F(MainWindow, SettingsRefuseToCloseAfterAnInvalidSave) {
    make_window();
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    // Messages are swallowed so the invalid save opens no box.
    dlg.fraConfig->Message = [](const QString&) {};
    dlg.Ask = [](const QString&) { return false; };
    for (const char* how : {"X", "Esc"}) {
        SCOPED_TRACE(how);
        dlg.ShowSettings();
        dlg.show();
        // 99 is below the 100 MB minimum, so OK fails validation and the dialog stays open.
        dlg.fraConfig->edtMaxSpace->setValue(99);
        dlg.btnOk->click();
        ASSERT_TRUE(dlg.isVisible());
        if (std::string(how) == "X")
            EXPECT_FALSE(dlg.close());
        else {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&dlg, &esc);
        }
        EXPECT_TRUE(dlg.isVisible());
        if (std::string(how) == "X") {
            // A valid value with OK closes it on the X path; Cancel closes it on the Esc path.
            dlg.fraConfig->edtMaxSpace->setValue(200);
            dlg.btnOk->click();
        } else {
            dlg.btnCancel->click();
        }
        EXPECT_FALSE(dlg.isVisible());
    }
    // Nothing invalid: X closes at once.
    dlg.ShowSettings();
    dlg.show();
    EXPECT_TRUE(dlg.close());
}

// The path box takes the room, the button keeps to its text, and the free
// space reads as the status bar's numbers do ("%n M").
TEST_F(MainWindow, SettingsLayoutAndFreeSpaceFormat) {
    make_window();
    tarvospeed::TfrmSetting dlg(*core, env.dir.folder(), "/opt/tarvo/tarvospeed");
    dlg.ShowSettings();
    dlg.show();
    // Lets the layout give the widgets their sizes before they are measured.
    QApplication::processEvents();
    EXPECT_GT(dlg.fraConfig->edtTempPath->width(), 3 * dlg.fraConfig->btnBrowse->width());
    // Two pixels of slack over the button's size hint.
    EXPECT_LE(dlg.fraConfig->btnBrowse->width(), dlg.fraConfig->btnBrowse->sizeHint().width() + 2);
    const std::string label = dlg.fraConfig->lblDiskSpace->text().toStdString();
    // The label begins with the spin box's unit M, then the minimum and the free space: an
    // optional minus, digits grouped in threes by commas, two decimals and M, e.g. 12,345.67 M.
    EXPECT_TRUE(std::regex_match(label, std::regex("M   \\(最小100M, 目前剩余磁盘空间为: "
                                                   "-?[0-9]{1,3}(,[0-9]{3})*\\.[0-9]{2} M\\)")))
        << label;
    dlg.hide();
}

TEST_F(MainWindow, EditorSavesTitleDescriptionAndTags) {
    make_library();
    // make_video rewrites a.flv in place, so the library entry now points at a video with frames
    // to grab.
    ASSERT_TRUE(speed_test::make_video(cache + "a.flv", 4));  // a real video for its thumbnail
    make_window();
    tarvospeed::TVideoItem* entry = core->Manager->Videos.FindByPath(cache + "a.flv");
    ASSERT_NE(entry, nullptr);
    tarvospeed::TfrmVideoEditor& ed = *window->frmVideoEditor;
    EXPECT_EQ(ed.windowTitle(), "我的视频收藏信息");
    ed.Prepare(entry->Path, entry);
    EXPECT_EQ(ed.edtTitle->text(), "A video");
    // No thumbnail yet: the player's frame is taken past one second; nothing
    // is written before OK.
    EXPECT_TRUE(ed.GrabNeeded());
    EXPECT_EQ(entry->GrabPath, "");
    EXPECT_FALSE(std::filesystem::exists(cache + "bmp"));
    // Both tags are listed at top level, and tag 1, the entry's own, is checked.
    ASSERT_EQ(ed.trvCategory->topLevelItemCount(), 2);
    EXPECT_EQ(ed.trvCategory->topLevelItem(0)->checkState(0), Qt::Checked);

    QString shown;
    ed.Message = [&](const QString& t) { shown = t; };
    ed.edtTitle->setText("   ");
    // A blank title is refused: Confirm returns false and the message asks for a title.
    EXPECT_FALSE(ed.Confirm());
    EXPECT_EQ(shown, "请填写标题.");

    // Title trimmed, the description's line ends become CRLF, and the checked boxes become
    // Specials, here only 2.
    ed.edtTitle->setText("  新标题 ");
    ed.mmoDescr->setPlainText("第一行\n第二行");
    ed.trvCategory->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    ed.trvCategory->topLevelItem(1)->setCheckState(0, Qt::Checked);
    ASSERT_TRUE(ed.Confirm());
    EXPECT_EQ(entry->Title, "新标题");
    EXPECT_EQ(entry->Descr, "第一行\r\n第二行");
    EXPECT_EQ(entry->Specials, std::vector<int>{2});
    // Confirm changes the entry in memory; SaveLibrary writes it, and a fresh list read from the
    // file shows the same three fields.
    ASSERT_EQ(core->SaveLibrary(), 0);
    tarvospeed::TVideoItemList back;
    back.LoadFromXml(core->VideosFile());
    ASSERT_EQ(back.Count(), 1u);
    EXPECT_EQ(back.Item(0).Title, "新标题");
    EXPECT_EQ(back.Item(0).Descr, "第一行\r\n第二行");
    EXPECT_EQ(back.Item(0).Specials, std::vector<int>{2});
}

TEST_F(MainWindow, EditorDescriptionTakesAtMost5000Characters) {
    make_window();
    QPlainTextEdit& descr = *window->frmVideoEditor->mmoDescr;
    // The 5000-character cap holds however the text is set: 6000 characters keep their first 5000.
    descr.setPlainText(QString(6000, 'a'));
    EXPECT_EQ(descr.toPlainText(), QString(5000, 'a')) << "a longer text loses its end";
    descr.moveCursor(QTextCursor::End);
    descr.insertPlainText("b");
    EXPECT_EQ(descr.toPlainText(), QString(5000, 'a')) << "nothing more is typed";
    // Pasted into the middle: as much as fits, the rest of the text kept.
    descr.setPlainText(QString(4990, 'a'));
    QTextCursor at = descr.textCursor();
    at.setPosition(100);
    descr.setTextCursor(at);
    // Inserting 20 at position 100 of 4990 fits only 10; the rest of the paste is dropped and the
    // 4890 after the cursor stay: 100 + 10 + 4890 = 5000.
    descr.insertPlainText(QString(20, 'b'));
    EXPECT_EQ(descr.toPlainText(), QString(100, 'a') + QString(10, 'b') + QString(4890, 'a'));
}

TEST_F(MainWindow, EditorOfAPlainFileAddsNothingUntilConfirmed) {
    make_library();
    make_window();
    tarvospeed::TfrmVideoEditor& ed = *window->frmVideoEditor;
    // A null entry edits a plain cache file: the title starts as the default caption, and the
    // library still holds only a.flv.
    ed.Prepare(cache + "b.flv", nullptr);
    EXPECT_EQ(ed.edtTitle->text(), "未命名");
    EXPECT_EQ(core->Manager->Videos.Count(), 1u) << "a cancelled edit adds nothing";
    ed.edtTitle->setText("b");
    ASSERT_TRUE(ed.Confirm());
    // TakeNewEntry hands over the entry Confirm made; its Size is b.flv's 6 bytes.
    auto entry = ed.TakeNewEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Title, "b");
    EXPECT_EQ(entry->Size, 6);
}

TEST_F(MainWindow, ClearTimerDeletesPartFilesOnly) {
    make_library();
    make_window();
    window->timClear->setInterval(20);  // the timer seam: half an hour made short
    window->timClear->start();
    // The timer fires only from the event loop, so events are processed inside the wait.
    EXPECT_TRUE(wait_until([&] {
        QApplication::processEvents();
        return !std::filesystem::exists(cache + "c.flv.part");
    }));
    EXPECT_TRUE(std::filesystem::exists(cache + "a.flv"));
    EXPECT_TRUE(std::filesystem::exists(cache + "b.flv"));
}

TEST_F(MainWindow, RowsCarryTheirButtonsWithHintsAndGlyphs) {
    make_library();
    make_window();
    // The glyphs are read from the current folder, the program's.
    for (const char* g : {"btnPlay", "btnEdit", "btnDel"})
        for (const char* hot : {"", "_highl"})
            std::filesystem::copy_file(tarvo_test::program_file(std::string(g) + hot + ".bmp"),
                                       env.dir.file(std::string(g) + hot + ".bmp"));
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // The buttons are a widget set on the row's COL_BUTTONS cell.
    auto* buttons = qobject_cast<tarvospeed::TVideoItemButtons*>(
        window->lswVideos->itemWidget(row_of("A video"), tarvospeed::COL_BUTTONS));
    ASSERT_NE(buttons, nullptr);
    const QString hints[] = {"点击播放视频", "点击编辑视频及属性", "从磁盘中删除"};
    const QString captions[] = {"播放", "编辑", "删除"};
    // Tags 1 to 3 are play, edit and delete; the expected hints and captions are indexed from 0,
    // hence tag - 1.
    for (int tag = 1; tag <= 3; ++tag) {
        QToolButton* b = buttons->Button(tag);
        EXPECT_EQ(b->toolTip(), hints[tag - 1]);
        EXPECT_EQ(b->text(), captions[tag - 1]);
        // Icon-only and 26 pixels wide: the caption is set but not shown.
        EXPECT_EQ(b->width(), 26);
        EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonIconOnly) << "no caption shown";
        EXPECT_FALSE(b->icon().isNull()) << "glyph of button " << tag;
        // The Active mode of the icon, the hot glyph, has a picture as well.
        EXPECT_FALSE(b->icon().pixmap(16, QIcon::Active).isNull()) << "hot glyph " << tag;
    }
    window->trvSpecials->setCurrentItem(tag_node("电影"));
    buttons = qobject_cast<tarvospeed::TVideoItemButtons*>(
        window->lswVideos->itemWidget(row_of("A video"), tarvospeed::COL_BUTTONS));
    ASSERT_NE(buttons, nullptr);
    // In a tag the delete hint names the tag instead of the disk.
    EXPECT_EQ(buttons->Button(3)->toolTip(), "从电影中删除");
    // The delete button asks about its own row.
    QString asked;
    window->Ask = [&](const QString&, const QString& text, QMessageBox::StandardButtons) {
        asked = text;
        return QMessageBox::No;
    };
    // The click asks about the row these buttons belong to; No takes it out of the tag only.
    buttons->Button(3)->click();
    EXPECT_TRUE(asked.startsWith("将从\"电影\"标签中删除")) << asked.toStdString();
    EXPECT_TRUE(rows().isEmpty());

    // A sort keeps every row's buttons on that row.
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // Two sorts by title move the rows both ways; each widget's Row() must still be the row it
    // sits on.
    window->SortByColumn(tarvospeed::COL_TITLE);
    window->SortByColumn(tarvospeed::COL_TITLE);
    for (auto* row : window->lswVideos->Rows()) {
        auto* b = qobject_cast<tarvospeed::TVideoItemButtons*>(
            window->lswVideos->itemWidget(row, tarvospeed::COL_BUTTONS));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Row(), row);
    }
}

TEST_F(MainWindow, ListColumnsKeepToTheirWidths) {
    make_window();
    QHeaderView* header = window->lswVideos->header();
    // Column 3 holds the row buttons.
    EXPECT_EQ(window->lswVideos->headerItem()->text(3), "操作");
    const struct {
        int column, asked, kept;
    } cases[] = {{0, 1000, 300}, {0, 20, 100}, {0, 200, 200}, {1, 10, 80},
                 {1, 500, 150},  {2, 90, 90},  {3, 200, 90},  {3, 10, 90}};
    for (const auto& c : cases) {
        header->resizeSection(c.column, c.asked);
        EXPECT_EQ(header->sectionSize(c.column), c.kept) << c.column << " " << c.asked;
    }
}

// Titles in Korean and with an emoji, renamed in the list, survive the
// library file and show the same after the next start.
TEST_F(MainWindow, KoreanAndEmojiTitlesShowTheSameAfterARestart) {
    make_library();
    make_window();
    // The titles are given as UTF-8 bytes; they pass through RenameVideo, the library file and a
    // new core, and must come back as the same strings.
    const std::string korean =
        "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xb9\x84\xeb\x94\x94\xec\x98\xa4";
    const std::string emoji = "\xe6\xb5\x8b\xe8\xaf\x95 \xf0\x9f\x8e\xac";
    ASSERT_NE(core->RenameVideo(cache + "a.flv", korean), nullptr);
    ASSERT_NE(core->RenameVideo(cache + "b.flv", emoji), nullptr);
    // Window then core are destroyed, and make_window builds both again from the files, as a
    // restart would.
    window.reset();
    core.reset();

    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    EXPECT_NE(row_of(QString::fromStdString(korean)), nullptr);
    EXPECT_NE(row_of(QString::fromStdString(emoji)), nullptr);
}

// A row's date and time fit their column whole ("2026-12-13 17:4…" was cut).
TEST_F(MainWindow, TimeColumnShowsTheWholeTime) {
    make_library();
    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    ASSERT_GT(window->lswVideos->topLevelItemCount(), 0);
    const QString text = window->lswVideos->Row(0)->text(tarvospeed::COL_TIME);
    // The text's advance plus 12 pixels for the cell's margins.
    const int needed = window->lswVideos->fontMetrics().horizontalAdvance(text) + 12;
    EXPECT_GE(window->lswVideos->header()->sectionSize(tarvospeed::COL_TIME), needed)
        << text.toStdString();
    // But the column never grows past 150 pixels.
    EXPECT_LE(window->lswVideos->header()->sectionSize(tarvospeed::COL_TIME), 150);
}

TEST_F(MainWindow, StatusBarAndSizeColumnUseTheNumberFormat) {
    make_library();
    // 3 * 1048576 + 524288 = 3670016 bytes.
    write_file(cache + "big.flv", std::string(3 * 1048576 + 524288, 'x'));  // 3.5 MiB
    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    EXPECT_EQ(row_of("未命名") != nullptr, true);
    bool found = false;
    for (auto* row : window->lswVideos->Rows())
        if (row->Path() == cache + "big.flv") {
            // 3670016 / 1024 = 3584, shown with a thousands comma and KB.
            EXPECT_EQ(row->text(tarvospeed::COL_SIZE), "3,584KB");
            found = true;
        }
    EXPECT_TRUE(found);
    // 3.5 MiB and the 11 bytes of the two small videos.
    EXPECT_EQ(window->pnlStatus0->text(), "当前所有视频占用的空间: 3.50 M");
    EXPECT_TRUE(window->pnlStatus1->text().startsWith("当前磁盘剩余空间: "));
    EXPECT_TRUE(window->pnlStatus1->text().endsWith(" M"));
}

TEST_F(MainWindow, HoverShowsThumbnailAndDescriptionOfLibraryEntries) {
    make_library();
    ASSERT_TRUE(speed_test::make_video(cache + "a.flv", 4));
    make_window();
    tarvospeed::TVideoItem* a = core->Manager->Videos.FindByPath(cache + "a.flv");
    std::string error;
    // GrabThumbnail writes the picture and records its file in GrabPath, which the panel reads and
    // which is deleted further down.
    ASSERT_EQ(core->Manager->GrabThumbnail(*a, error), 0) << error;
    a->Descr = "第一行\r\n第二行";
    // The panel is placed in window coordinates, so the window must be shown for its visibility
    // and geometry to mean anything.
    window->show();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    QApplication::processEvents();

    // The mouse over the entry's row, through the list's own events.
    auto hover = [&](tarvospeed::TVideoRow* row) {
        // A null row hovers 5 pixels in from the left and 2 above the viewport's bottom.
        QPointF at = row ? QPointF(window->lswVideos->visualItemRect(row).center())
                         : QPointF(5, window->lswVideos->viewport()->height() - 2);
        QMouseEvent move(QEvent::MouseMove, at, window->lswVideos->viewport()->mapToGlobal(at),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(window->lswVideos->viewport(), &move);
    };
    hover(row_of("A video"));
    tarvospeed::TVideoInfoPanel* panel = window->fpnVideoInfo;
    ASSERT_TRUE(panel->isVisible());
    // A 120x90 thumbnail, and the entry's CRLF shown as a single newline.
    EXPECT_EQ(panel->imgGrab->pixmap().size(), QSize(120, 90));
    EXPECT_EQ(panel->mmoDescr->text(), "第一行\n第二行");
    EXPECT_EQ(panel->width(), 120);
    const int line = panel->fontMetrics().height() + 2;
    // Height: the 90-pixel picture, two text lines of font height plus 2 each, and 3 more pixels.
    EXPECT_EQ(panel->height(), 90 + 2 * line + 3);
    QPoint list_left = window->lswVideos->mapTo(window.get(), QPoint(0, 0));
    // The panel's right edge touches the list's left edge, so it lies over the tag tree.
    EXPECT_EQ(panel->geometry().right() + 1, list_left.x()) << "beside the list, over the tree";
    const QRect row_rect = window->lswVideos->visualItemRect(row_of("A video"));
    // Its top sits one pixel below the hovered row's top, in window coordinates.
    EXPECT_EQ(panel->y(),
              window->lswVideos->viewport()->mapTo(window.get(), row_rect.topLeft()).y() + 1);
    // A pale yellow background, RGB 255, 255, 210.
    EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(255, 255, 210));

    hover(row_of("未命名"));
    EXPECT_FALSE(panel->isVisible()) << "a plain cache file has no information";
    hover(row_of("A video"));
    EXPECT_TRUE(panel->isVisible());
    // Leaving the list: the cursor's place decides.
    auto leave_to = [&](QPoint in_list) {
        // The cursor is moved first because the leave handler decides from where the cursor is,
        // not from the event.
        QCursor::setPos(window->lswVideos->mapToGlobal(in_list));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(window->lswVideos->viewport(), &leave);
    };
    // Three pixels above the list.
    leave_to(QPoint(40, -3));
    EXPECT_TRUE(panel->isVisible()) << "out over the top: the panel stays";
    // Five pixels left of the list, 20 below the row's centre.
    leave_to(QPoint(-5, window->lswVideos->visualItemRect(row_of("A video")).center().y() + 20));
    EXPECT_FALSE(panel->isVisible()) << "leaving the list hides it";

    // No picture and no description: nothing to show.
    std::filesystem::remove(a->GrabPath);
    a->Descr = "  ";
    hover(row_of("A video"));
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(MainWindow, F2RenamesRowsAndTagsInPlace) {
    make_library();
    make_window();
    window->show();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // A plain cache file gets its entry with the new title.
    window->lswVideos->setCurrentItem(row_of("未命名"));
    // F2 on the current row opens an in-place line edit as a child of the list.
    key(window->lswVideos, Qt::Key_F2);
    auto* editor = window->lswVideos->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "F2 opens the caption for editing";
    // The caption is trimmed on commit; the plain file becomes a library entry with that title and
    // the library file is written.
    editor->setText("  b 的标题 ");
    key(editor, Qt::Key_Return);
    EXPECT_NE(row_of("b 的标题"), nullptr);
    tarvospeed::TVideoItem* b = core->Manager->Videos.FindByPath(cache + "b.flv");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Title, "b 的标题");
    EXPECT_EQ(b->Size, 6);
    EXPECT_NE(read_file(env.dir.file("videos.xml")).find("b.flv"), std::string::npos);
    // An empty caption keeps the old one.
    EXPECT_FALSE(window->FinishRowRename(row_of("A video"), "   "));
    EXPECT_NE(row_of("A video"), nullptr);
    EXPECT_EQ(core->Manager->Videos.FindByPath(cache + "a.flv")->Title, "A video");

    // F2 on a tag edits its name; on a fixed node it does nothing.
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // nodeAll is fixed, so F2 opens no editor there.
    key(window->trvSpecials, Qt::Key_F2);
    EXPECT_EQ(window->trvSpecials->findChild<QLineEdit*>(), nullptr);
    window->trvSpecials->setCurrentItem(tag_node("empty"));
    key(window->trvSpecials, Qt::Key_F2);
    editor = window->trvSpecials->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText("纪录片");
    key(editor, Qt::Key_Return);
    EXPECT_NE(tag_node("纪录片"), nullptr);
    // The renamed tag keeps index 2 and the tree is saved.
    EXPECT_NE(read_file(env.dir.file("specials.xml")).find("index=\"2\""), std::string::npos);
    tarvospeed::TVideoCategoryTree back;
    ASSERT_EQ(back.LoadFromXml(env.dir.file("specials.xml")), 0);
    EXPECT_EQ(back.FindByIndex(2)->Name, "纪录片");
}

TEST_F(MainWindow, NewTagCancelledLeavesNoNode) {
    make_library();
    make_window();
    window->show();
    window->trvSpecials->setCurrentItem(window->nodeMyTags);
    // The action adds a child under My Tags and opens its name for editing: three children while
    // the editor is open.
    window->mniNewSpecial->trigger();
    auto* editor = window->trvSpecials->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(window->nodeMyTags->childCount(), 3);
    // Escape cancels, and the unnamed node is removed.
    key(editor, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(window->nodeMyTags->childCount(), 2);
    // The current item is none, not a tag, or a tag with a real index; never a tag of index 0.
    EXPECT_EQ(window->trvSpecials->currentItem() == nullptr ||
                  !tarvospeed::TTagTreeView::IsTag(window->trvSpecials->currentItem()) ||
                  tarvospeed::TTagTreeView::TagOf(window->trvSpecials->currentItem()) != 0,
              true);
}

TEST_F(MainWindow, TreeHintsAndMenusFollowTheNode) {
    make_library();
    make_window();
    // Recent has no hint; All and My Tags have fixed hints, and a tag's hint is its name.
    EXPECT_EQ(window->nodeRecent->toolTip(0), "");
    EXPECT_EQ(window->nodeAll->toolTip(0), "所有下载过的视频");
    EXPECT_EQ(window->nodeMyTags->toolTip(0), "我的所有标签");
    EXPECT_EQ(tag_node("电影")->toolTip(0), "电影");
    // Emits the tree's context-menu signal at a node's centre, reports which popup opened and
    // closes it so the next call starts clean.
    auto popup = [&](QTreeWidgetItem* node) {
        QPoint at = window->trvSpecials->visualItemRect(node).center();
        emit window->trvSpecials->customContextMenuRequested(at);
        QMenu* shown = window->ppmSpecials->isVisible()  ? window->ppmSpecials
                       : window->ppmRefresh->isVisible() ? window->ppmRefresh
                                                         : nullptr;
        if (shown) shown->hide();
        return shown;
    };
    EXPECT_EQ(popup(window->nodeAll), window->ppmRefresh);
    // The right-click handler also makes the node current.
    EXPECT_EQ(window->trvSpecials->currentItem(), window->nodeAll) << "a right-click selects";
    EXPECT_EQ(popup(window->nodeMyTags), window->ppmSpecials);
    // On My Tags only New is shown; delete, rename and play appear for a tag.
    EXPECT_TRUE(window->mniNewSpecial->isVisible());
    EXPECT_FALSE(window->mniDeleteSpecial->isVisible());
    EXPECT_FALSE(window->mniPlayAll->isVisible());
    EXPECT_EQ(popup(tag_node("电影")), window->ppmSpecials);
    EXPECT_TRUE(window->mniDeleteSpecial->isVisible());
    EXPECT_TRUE(window->mniRenameSpecial->isVisible());
    EXPECT_TRUE(window->mniPlayAll->isVisible());
    EXPECT_EQ(window->mniPlayAll->text(), "播放");
    EXPECT_EQ(window->mniRefresh->text(), "刷新列表");

    // The list's menu: enabled by what is selected.
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // Opens and closes the list's popup at (5, 5); the enabled states set for it stay readable
    // afterwards.
    auto list_menu = [&] {
        emit window->lswVideos->customContextMenuRequested(QPoint(5, 5));
        window->ppmVideoList->hide();
    };
    window->lswVideos->clearSelection();
    list_menu();
    EXPECT_FALSE(window->mniVideoRename->isEnabled());
    EXPECT_FALSE(window->mniVideoDeleteList->isEnabled());
    EXPECT_FALSE(window->mniVideoPlayList->isEnabled());
    // With nothing selected, Select all and Copy stay enabled while rename, delete and play are
    // not.
    EXPECT_TRUE(window->mniVideoSelectAll->isEnabled());
    EXPECT_TRUE(window->mniCopyTo->isEnabled());
    select_rows({"A video"});
    list_menu();
    EXPECT_TRUE(window->mniVideoRename->isEnabled());
    EXPECT_TRUE(window->mniVideoPlayList->isEnabled());
    window->mniVideoSelectAll->trigger();
    list_menu();
    // Rename needs exactly one selected row; delete works for several.
    EXPECT_FALSE(window->mniVideoRename->isEnabled()) << "only for exactly one row";
    EXPECT_TRUE(window->mniVideoDeleteList->isEnabled());
}

TEST_F(MainWindow, CopyOfOneRowProposesTheNameFromItsTitle) {
    make_library();
    make_window();
    // The title changes in memory, so the refresh lists the row under the new caption.
    core->Manager->Videos.FindByPath(cache + "a.flv")->Title = "three word title";
    window->trvSpecials->setCurrentItem(window->nodeAll);
    select_rows({"three word title"});
    ASSERT_EQ(window->lswVideos->SelectedRows().size(), 1u);
    QString title, proposed;
    const std::string target = env.dir.folder() + "chosen.flv";
    window->ChooseSaveFile = [&](const QString& t, const QString& p) {
        title = t;
        proposed = p;
        return QString::fromStdString(target);
    };
    window->CopySelected();
    EXPECT_EQ(title, "复制视频到 ...");
    // The proposed name comes from the title, not from a.flv: three-word.flv here.
    EXPECT_TRUE(proposed.endsWith("/three-word.flv")) << proposed.toStdString();
    // The copy runs in the background; ProcessMessages delivers its progress until the target
    // holds a.flv's bytes.
    EXPECT_TRUE(wait_until([&] {
        core->ProcessMessages(20);
        return read_file(target) == "FLV a";
    }));
    EXPECT_FALSE(window->frmWaiting->isVisible()) << "one file: no notice";

    select_rows({"未命名"});
    window->ChooseSaveFile = [&](const QString&, const QString& p) {
        proposed = p;
        return QString();  // cancelled
    };
    window->CopySelected();
    // A row with no library entry proposes its caption as the name.
    EXPECT_TRUE(proposed.endsWith("/未命名.flv")) << proposed.toStdString();
    // Cancelling the chooser starts no copy.
    EXPECT_FALSE(core->Copying());
}

TEST_F(MainWindow, CopyOfSeveralRowsAsksForAUsableFolderAndShowsTheNotice) {
    make_library();
    // c.flv makes three rows, while c.flv.part is still not listed.
    write_file(cache + "c.flv", "FLV ccc");
    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    window->mniVideoSelectAll->trigger();
    ASSERT_EQ(window->lswVideos->SelectedRows().size(), 3u);
    const std::string out = env.dir.folder() + "out";
    std::filesystem::create_directories(out);
    write_file(env.dir.file("a-file"), "x");
    // A missing folder, a file, then the folder: the first two are refused.
    QStringList answers = {QString::fromStdString(env.dir.folder() + "missing"),
                           QString::fromStdString(env.dir.file("a-file")),
                           QString::fromStdString(out)};
    QStringList starts, shown;
    window->ChooseFolder = [&](const QString& title, const QString& start) {
        EXPECT_EQ(title, "视频文件复制到 ...");
        starts << start;
        // Answers are given in turn; once they run out, an empty string cancels.
        return answers.isEmpty() ? QString() : answers.takeFirst();
    };
    window->Inform = [&](const QString&, const QString& text) { shown << text; };
    window->CopySelected();
    // A missing folder and a plain file are each refused with its message and the chooser is asked
    // again: three calls in all.
    EXPECT_EQ(shown, (QStringList{"请选择一个有效目录", "您选择的目录不可写入"}));
    ASSERT_EQ(starts.size(), 3);
    // The accepted folder is saved, with a trailing slash, as the last save path.
    EXPECT_EQ(tarvospeed::ReadLastSavePath(), out + "/");
    tarvospeed::TfrmWaiting& waiting = *window->frmWaiting;
    EXPECT_TRUE(waiting.isVisible());
    EXPECT_EQ(waiting.lblMsg->text(), "正在复制文件,请稍候...");
    ASSERT_TRUE(wait_until([&] {
        core->ProcessMessages(20);
        // The notice switches to its finished text once every copy is done.
        return waiting.lblMsg->text() == "文件复制完成！";
    }));
    for (const char* name : {"a.flv", "b.flv", "c.flv"})
        EXPECT_EQ(read_file(out + "/" + name), read_file(cache + name)) << name;
    EXPECT_TRUE(wait_until([&] {
        QApplication::processEvents();
        return !waiting.isVisible();
    })) << "closed after its second timer";

    // The next copy starts in the folder used last.
    answers.clear();
    starts.clear();
    window->CopySelected();
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0].toStdString(), out + "/");
}

TEST_F(MainWindow, CopyFailuresAreReported) {
    make_library();
    make_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    window->mniVideoSelectAll->trigger();
    const std::string out = env.dir.folder() + "out/";
    std::filesystem::create_directories(out);
    // Removed after the list was filled, so its row is still selected but its copy fails.
    std::filesystem::remove(cache + "b.flv");  // gone since the list was made
    window->ChooseFolder = [&](const QString&, const QString&) {
        return QString::fromStdString(out);
    };
    QString shown;
    window->Inform = [&](const QString&, const QString& text) { shown = text; };
    window->CopySelected();
    // The failure report arrives through the core's messages once the copies end.
    ASSERT_TRUE(wait_until([&] {
        core->ProcessMessages(20);
        return !shown.isEmpty();
    }));
    EXPECT_TRUE(shown.startsWith("以下视频没有复制成功:")) << shown.toStdString();
    // The report names the failed file's path, while a.flv still copies.
    EXPECT_TRUE(shown.contains(QString::fromStdString(cache + "b.flv")));
    EXPECT_FALSE(window->frmWaiting->isVisible()) << "no \"copied\" notice for a failed copy";
    EXPECT_EQ(read_file(out + "a.flv"), "FLV a");
}

// The row's play button, "播放(&P)" and the tag's "播放" go to the built-in
// player; a double-click opens the desktop's program for the type, or the
// built-in player when the type has none.
class MainWindowPlayer : public MainWindow {
  protected:
    void make_player_window() {
        make_window();
        // The small player is built with TDSPlayerConfig{"null"} and given to the window, which
        // plays into it.
        player = std::make_unique<TfrmSmallPlayer>(TDSPlayerConfig{"null"});
        window->SetPlayer(player.get());
    }
    void TearDown() override {
        // The player goes first, then the base class's teardown of window, core and wrapper.
        player.reset();
        MainWindow::TearDown();
    }
    // Each playlist item as path=title, so a whole playlist compares as one vector.
    std::vector<std::string> playing() {
        std::vector<std::string> items;
        TMediaPlayer& m = player->MediaPlayer();
        for (int i = 0; i < m.Count(); ++i) items.push_back(m.Item(i).path + "=" + m.Item(i).title);
        return items;
    }
    std::unique_ptr<TfrmSmallPlayer> player;
};

TEST_F(MainWindowPlayer, PlayActionsHandTheRowsToTheBuiltInPlayer) {
    make_library();
    make_player_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    auto* buttons = qobject_cast<tarvospeed::TVideoItemButtons*>(
        window->lswVideos->itemWidget(row_of("A video"), tarvospeed::COL_BUTTONS));
    ASSERT_NE(buttons, nullptr);
    // The row's play button hands that single row to the player and shows it.
    buttons->Button(tarvospeed::BUTTON_PLAY)->click();
    EXPECT_TRUE(player->isVisible());
    EXPECT_EQ(playing(), std::vector<std::string>{cache + "a.flv=A video"});

    window->mniVideoSelectAll->trigger();
    window->mniVideoPlayList->trigger();
    std::vector<std::string> list = playing();
    // Select all plays both rows; sorted because only the set is checked.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{cache + "a.flv=A video", cache + "b.flv=未命名"}));

    window->trvSpecials->setCurrentItem(tag_node("电影"));
    // Play All on a tag plays that tag's entries only; on an empty tag it informs instead.
    window->mniPlayAll->trigger();
    EXPECT_EQ(playing(), std::vector<std::string>{cache + "a.flv=A video"});
    QString shown;
    window->Inform = [&](const QString& caption, const QString& text) {
        shown = caption + "|" + text;
    };
    window->trvSpecials->setCurrentItem(tag_node("empty"));
    window->mniPlayAll->trigger();
    EXPECT_EQ(shown, "视频播放|您播放的标签下还没有视频。");
}

TEST_F(MainWindowPlayer, DoubleClickOpensTheDesktopsProgramElseTheBuiltInPlayer) {
    make_library();
    write_file(cache + "c.wmv", "WMV");  // a type with no program on this desktop
    make_player_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // Emits the list's double-click signal for the row with that path.
    auto double_click = [&](const std::string& path) {
        for (auto* row : window->lswVideos->Rows())
            if (row->Path() == path) emit window->lswVideos->itemDoubleClicked(row, 0);
    };
    double_click(cache + "a.flv");
    // a.flv is an FLV, whose program is the note script, so the desktop gets it and the player
    // stays hidden.
    EXPECT_TRUE(wait_until([&] { return opened().find(cache + "a.flv") != std::string::npos; }))
        << opened();
    EXPECT_FALSE(player->isVisible());
    // c.wmv has no program, so the built-in player takes it and opened.txt never names it.
    double_click(cache + "c.wmv");
    EXPECT_TRUE(player->isVisible());
    EXPECT_EQ(playing(), std::vector<std::string>{cache + "c.wmv=未命名"});
    EXPECT_EQ(opened().find("c.wmv"), std::string::npos);
}

TEST_F(MainWindowPlayer, EditingWhilePlayingAsksToStopThePlayer) {
    make_library();
    make_player_window();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // PlayRow shows the player with that row.
    window->PlayRow(row_of("A video"));
    ASSERT_TRUE(player->isVisible());
    QString asked;
    window->Ask = [&](const QString& caption, const QString& text, QMessageBox::StandardButtons b) {
        asked = caption + "|" + text;
        // Two answers only here, no Cancel.
        EXPECT_EQ(b, QMessageBox::Yes | QMessageBox::No);
        return QMessageBox::No;
    };
    window->EditRow(row_of("A video"));
    EXPECT_EQ(asked,
              "塔沃加速器|编辑视频需要您停止正在播放的视频,\r\n点击\"是\"终止视频播放开始编辑,"
              "点击\"否\"取消编辑.");
    EXPECT_TRUE(player->isVisible()) << "No: nothing changes";
    EXPECT_FALSE(window->frmVideoEditor->isVisible());

    window->Ask = answer(QMessageBox::Yes);
    bool editor_shown = false;
    // EditRow does not return while the editor is open, so a zero-time timer looks at it from
    // inside and rejects it.
    QTimer::singleShot(0, [&] {
        editor_shown = window->frmVideoEditor->isVisible();
        window->frmVideoEditor->reject();
    });
    window->EditRow(row_of("A video"));
    EXPECT_FALSE(player->isVisible()) << "Yes: the player closes";
    // Yes empties the player's list before the editor opens.
    EXPECT_EQ(player->MediaPlayer().Count(), 0);
    EXPECT_TRUE(editor_shown);
}

TEST_F(MainWindow, UploadRunsTheToolOrOpensItsPage) {
    const std::string tool = env.dir.file("tools/QlUpload");
    // The ini names a tool path and pages on port 9 of the local host; the note script records the
    // address without loading it, so nothing need listen there.
    write_file(env.dir.file("tarvospeed.ini"),
               "[server]\nproxy_wrap_process=" + wrapper +
                   "\n[web]\nupload_page=http://127.0.0.1:9/upload-tool\n"
                   "help_page=http://127.0.0.1:9/help\nvideo_site=http://127.0.0.1:9/videos\n"
                   "[upload]\ndefault_paths=" +
                   tool + "\n");
    make_window();
    EXPECT_EQ(window->btnUpload->text(), "上传视频到Quorlen");
    window->btnUpload->click();
    // The tool does not exist yet, so the button opens upload_page in the browser.
    EXPECT_TRUE(wait_until([&] { return opened().find("/upload-tool") != std::string::npos; }))
        << "no tool installed: its page";
    std::filesystem::create_directories(env.dir.file("tools"));
    // Once the tool exists and can run, the button runs it instead, and it writes tool-ran.
    write_file(tool, "#!/bin/sh\necho started > '" + env.dir.file("tool-ran") + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    window->btnUpload->click();
    EXPECT_TRUE(wait_until([&] { return read_file(env.dir.file("tool-ran")) == "started\n"; }));

    // Help from the menu and from the button, and the video site, all go to the browser: help at
    // least twice, the site at least once.
    window->mniHelp->trigger();
    window->btnHelp->click();
    window->mniQuorlenVideo->trigger();
    EXPECT_TRUE(wait_until([&] {
        std::string o = opened();
        auto count = [&](const std::string& what) {
            int n = 0;
            // Counts every occurrence, searching again one past each match.
            for (std::size_t at = o.find(what); at != std::string::npos; at = o.find(what, at + 1))
                ++n;
            return n;
        };
        return count("/help") >= 2 && count("/videos") >= 1;
    })) << opened();
}

TEST_F(MainWindow, UpdateAsksTheUpdaterOrSaysThereIsNone) {
    make_window();
    QString shown;
    window->Inform = [&](const QString& caption, const QString& text) {
        shown = caption + "|" + text;
    };
    // With no endpoint named TQlForm_Update open, the action says there is no update.
    window->mniUpdate->trigger();
    EXPECT_EQ(shown, "在线更新|目前没有可用更新，请以后再试！");
    shown.clear();
    platform::MessageEndpoint updater;
    // Once an endpoint with that name is open, the action sends it a request and shows nothing.
    ASSERT_EQ(updater.open("TQlForm_Update"), 0);
    window->mniUpdate->trigger();
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_TRUE(speed_test::updater_was_asked(updater));
}

TEST_F(MainWindow, FinishedDownloadJoinsTheRecentListWithItsAlert) {
    make_library();
    make_window();
    ASSERT_TRUE(speed_test::make_video(cache + "new.flv", 2));
    window->trvSpecials->setCurrentItem(window->nodeAll);
    // What the pipe listener posts for "RDY"; the caption comes in GBK.
    core->Post(tarvospeed::WM_VIDEO_READY,
               {"PATH=" + cache + "new.flv", "CAPTION=\xd0\xc2\xca\xd3\xc6\xb5"});
    // ProcessMessages(0) runs the posted handler at once, as the main thread would.
    core->ProcessMessages(0);
    // A finished download selects Recent, which lists it and makes the first row current.
    EXPECT_EQ(window->trvSpecials->currentItem(), window->nodeRecent);
    ASSERT_GT(window->lswVideos->topLevelItemCount(), 0);
    EXPECT_TRUE(rows().contains("新视频"));
    EXPECT_EQ(window->lswVideos->currentItem(), window->lswVideos->topLevelItem(0));
    // No tray on this platform: the window's own notice in the corner.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(window->alrtDesktop->isVisible());
    EXPECT_EQ(window->alrtDesktop->lblHeader->text(), "视频下载完毕!");
    // The alert's text puts CRLF between the name line and the path line.
    EXPECT_EQ(window->alrtDesktop->lblText->text(),
              QString::fromStdString("视频名称:  新视频\r\n视频已经保存到:  " + cache + "new.flv"));
    QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
    // A left-button release anywhere on the alert hides it and shows the main window.
    QApplication::sendEvent(window->alrtDesktop, &click);
    EXPECT_FALSE(window->alrtDesktop->isVisible());
    EXPECT_TRUE(window->isVisible()) << "a click on the alert opens the main window";
}

TEST_F(MainWindow, AFinishedDownloadTakesTheTraysBalloonUnderItsTitle) {
    make_library();
    make_window();
    ASSERT_TRUE(speed_test::make_video(cache + "new.flv", 2));
    QString title, text;
    // ShowBalloon returning true reports that a tray showed the notice, so the window skips its
    // own alert.
    window->ShowBalloon = [&](const QString& t, const QString& m) {
        title = t;
        text = m;
        return true;  // a desktop with a tray
    };
    core->Post(tarvospeed::WM_VIDEO_READY,
               {"PATH=" + cache + "new.flv", "CAPTION=\xd0\xc2\xca\xd3\xc6\xb5"});
    core->ProcessMessages(0);
    EXPECT_EQ(title, "塔沃视频加速器");
    // In the balloon the header joins the text, and lines are split by LF, not CRLF.
    EXPECT_EQ(text.toStdString(),
              "视频下载完毕!\n视频名称:  新视频\n视频已经保存到:  " + cache + "new.flv");
    EXPECT_FALSE(window->alrtDesktop->isVisible()) << "the tray shows it, not the corner alert";
}

TEST_F(MainWindow, DraggingRowsShowsTheCopyCursorAndTheTextBesideIt) {
    make_window();
    const QPixmap cursor = tarvospeed::drag_copy_cursor();
    ASSERT_FALSE(cursor.isNull());
    EXPECT_EQ(std::string(tarvospeed::DRAG_COPY_CURSOR), "CAT_DRAG_COPY");
    // A second call yields an equal image.
    EXPECT_EQ(cursor.toImage(), tarvospeed::drag_copy_cursor().toImage()) << "drawn once";
    // Pixel (1, 2) is fully opaque.
    EXPECT_EQ(qAlpha(cursor.toImage().pixel(1, 2)), 255) << "the arrow's tip at the hot spot";
    tarvospeed::TDraggedVideos two = {{"/c/a.flv", "A"}, {"/c/b.flv", "未命名"}};
    std::unique_ptr<QDrag> drag(
        tarvospeed::make_video_drag_object(nullptr, two, window->lswVideos->font()));
    EXPECT_EQ(drag->dragCursor(Qt::CopyAction).toImage(), cursor.toImage());
    // A hot spot of (-10, 0) puts the picture 10 pixels to the right of the cursor.
    EXPECT_EQ(drag->hotSpot(), QPoint(-10, 0));
    EXPECT_EQ(drag->pixmap().toImage(),
              tarvospeed::video_drag_pixmap(window->lswVideos->font()).toImage());
    EXPECT_EQ(tarvospeed::read_video_drag(drag->mimeData()), two);
}

TEST_F(MainWindow, TheHoverPanelGoesOnlyWhenTheMouseLeavesTheListForGood) {
    make_window();
    window->show();
    QApplication::processEvents();
    const tarvospeed::TVideoListView& list = *window->lswVideos;
    // HoverEnds judges a point in list coordinates; x = w and y = h are just past the right and
    // bottom edges.
    const int w = list.width(), h = list.height();
    const struct {
        QPoint at;
        bool ends;
    } cases[] = {
        {{-1, 20}, true},        // out to the left, at the margin
        {{-1, 19}, false},       // out to the left, within 20 pixels of the top
        {{w, h / 2}, true},      // out to the right
        {{w / 2, h}, true},      // out at the bottom
        {{w / 2, -1}, false},    // out over the top
        {{w / 2, h / 2}, false}  // still inside (over a row's button)
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.HoverEnds(c.at), c.ends) << c.at.x() << "," << c.at.y();
}

// The maker's help page, from a file or a web server, is in front of the list
// at start; picking a node shows the list.
class HelpPage : public MainWindow {
  protected:
    // Rewrites the ini with only the wrapper and a help_page address, replacing the fixture's.
    void with_help_page(const std::string& address) {
        write_file(env.dir.file("tarvospeed.ini"), "[server]\nproxy_wrap_process=" + wrapper +
                                                       "\n[web]\nhelp_page=" + address + "\n");
    }
    // pnlVideos stacks the help browser and the list; whichever is current is in front.
    bool page_in_front() { return window->pnlVideos->currentWidget() == window->brsMain; }
    bool list_in_front() { return window->pnlVideos->currentWidget() == window->lswVideos; }
    void click(QTreeWidgetItem* node) {
        QWidget* viewport = window->trvSpecials->viewport();
        const QPointF at = window->trvSpecials->visualItemRect(node).center();
        // A press then a release at the node's centre, both sent to the viewport, as a real click
        // would be.
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
            QApplication::sendEvent(viewport, &e);
        }
    }
    static constexpr const char* kPage =
        "<html><head><meta charset=\"utf-8\"><title>帮助</title></head><body>"
        "<h1>塔沃视频加速器 操作帮助</h1><p>在左边选择一个标签, 就能看到它的视频。</p>"
        "<p><img src=\"pic/logo.png\"></p><p><a href=\"more.html\">更多帮助</a></p>"
        "</body></html>";
    // The page at `folder`/help/index.html with its picture, 40x20 orange.
    static void write_site(const std::filesystem::path& folder) {
        // The page names pic/logo.png relatively, so the picture must be written beside it.
        std::filesystem::create_directories(folder / "help/pic");
        write_file((folder / "help/index.html").string(), kPage);
        QImage pic(40, 20, QImage::Format_RGB32);
        pic.fill(QColor(255, 140, 0));
        // An ASSERT in this void helper only returns from it; the caller goes on with the failure
        // recorded.
        ASSERT_TRUE(pic.save(QString::fromStdString((folder / "help/pic/logo.png").string())));
    }
    // The same site on a web server of the test's own.
    std::unique_ptr<tarvo_test::NginxProcess> serve_site() {
        // The server runs from a folder in the case's folder; the site is written only when it
        // started, so callers check ok().
        auto nginx = std::make_unique<tarvo_test::NginxProcess>(
            env.dir.path() / "nginx", [](int) { return std::string(); },
            [](int) { return std::string("location / { charset utf-8; }\n"); });
        if (nginx->ok()) write_site(nginx->root());
        return nginx;
    }
    bool picture_shown() {
        // The picture counts as shown once the browser's document holds a valid image under the
        // page's relative name.
        return window->brsMain->document()
            ->resource(QTextDocument::ImageResource, QUrl("pic/logo.png"))
            .isValid();
    }
    // A click on `node` shows its list: the two videos of make_library().
    void expect_click_shows_list(QTreeWidgetItem* node) {
        click(node);
        EXPECT_TRUE(list_in_front());
        EXPECT_EQ(rows().size(), 2);
    }
    // The core is finished and dropped too, so the next make_window reads the new ini afresh.
    void close_window() {
        window.reset();
        core->Finish();
        core.reset();
    }
};

TEST_F(HelpPage, ALocalPageIsInFrontUntilANodeIsClicked) {
    make_library();
    write_site(env.dir.path());
    with_help_page(env.dir.file("help/index.html"));
    make_window();
    EXPECT_EQ(window->brsMain->objectName(), "brsMain");
    ASSERT_TRUE(page_in_front());
    EXPECT_TRUE(window->brsMain->toPlainText().contains("塔沃视频加速器 操作帮助"));
    EXPECT_TRUE(picture_shown()) << "the page's picture, from beside the page";
    // No node is selected and the list stays empty until one is.
    EXPECT_TRUE(window->trvSpecials->selectedItems().isEmpty());
    EXPECT_TRUE(rows().isEmpty()) << "the list is filled when a node is picked";

    // The first opening keeps the page; a click on a node shows its list.
    window->ShowMainWindow();
    QApplication::processEvents();
    EXPECT_TRUE(page_in_front());
    expect_click_shows_list(window->nodeAll);
}

TEST_F(HelpPage, TheFirstClickShowsTheListOfTheNodeSelectedAlready) {
    make_library();
    write_file(env.dir.file("help.html"), kPage);
    with_help_page("help.html");  // below the application folder
    make_window();
    window->show();
    QApplication::processEvents();
    ASSERT_TRUE(page_in_front());
    {
        QSignalBlocker quiet(window->trvSpecials);  // as the tree does when it takes the focus
        window->trvSpecials->setCurrentItem(window->nodeAll);
    }
    // A click on the node that is already current still brings the list forward.
    expect_click_shows_list(window->nodeAll);
}

TEST_F(HelpPage, EveryLaterOpeningReloadsTheTagsAndShowsTheRecentList) {
    make_library();
    write_file(env.dir.file("help.html"), kPage);
    with_help_page(env.dir.file("help.html"));
    make_window();
    window->ShowMainWindow();
    EXPECT_TRUE(page_in_front());
    EXPECT_EQ(window->trvSpecials->currentItem(), nullptr);
    // Hidden again before the file changes, so the next ShowMainWindow is a later opening.
    window->hide();
    // Another tag in the file meanwhile: "纪录片" in GBK.
    write_file(env.dir.file("specials.xml"),
               speed_test::two_tags_xml("\xbc\xcd\xc2\xbc\xc6\xac", "empty"));
    // A later opening reloads the tag tree from specials.xml, selects Recent and brings the list
    // forward.
    window->ShowMainWindow();
    EXPECT_NE(tag_node("纪录片"), nullptr) << "specials.xml read again";
    EXPECT_EQ(tag_node("电影"), nullptr);
    EXPECT_EQ(window->trvSpecials->currentItem(), window->nodeRecent);
    EXPECT_TRUE(list_in_front());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(HelpPage, AWebPageIsShownAndOneThatFailsGivesTheRecentList) {
    make_library();
    auto nginx = serve_site();
    ASSERT_TRUE(nginx->ok());
    const std::string site = "http://127.0.0.1:" + std::to_string(nginx->port());
    with_help_page(site + "/help/index.html");
    make_window();
    EXPECT_TRUE(page_in_front()) << "in front while the page loads";
    ASSERT_TRUE(wait_until([&] {
        QApplication::processEvents();
        return window->brsMain->toPlainText().contains("操作帮助");
    }));
    EXPECT_TRUE(page_in_front());
    EXPECT_TRUE(wait_until([&] {
        QApplication::processEvents();
        return picture_shown();
    })) << "the page's picture, from the server";
    // A link opens in the desktop's web browser, relative to the page.
    emit window->brsMain->anchorClicked(QUrl("more.html"));
    EXPECT_TRUE(wait_until([&] {
        return opened().find(site + "/help/more.html") != std::string::npos;
    })) << opened();
    // Each address below needs a fresh window that reads the new ini.
    close_window();

    // A page the server does not have, no address, a file that is not there:
    // the first node is selected and its list shown.
    const std::string failing[] = {site + "/help/missing.html", "",
                                   env.dir.file("no-such-help.html")};
    for (const std::string& address : failing) {
        SCOPED_TRACE(address);
        with_help_page(address);
        make_window();
        ASSERT_TRUE(wait_until([&] {
            QApplication::processEvents();
            return list_in_front();
        }));
        // A failing page ends with the list in front, Recent current and both videos listed.
        EXPECT_EQ(window->trvSpecials->currentItem(), window->nodeRecent);
        EXPECT_EQ(rows().size(), 2);
        close_window();
    }
}

// Under Xvfb: the main window as the first opening shows it, the help page
// from a web server in front.
TEST_F(HelpPage, ScreenshotOfTheMainWindowAtStart) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    make_library();
    auto nginx = serve_site();
    ASSERT_TRUE(nginx->ok());
    with_help_page("http://127.0.0.1:" + std::to_string(nginx->port()) + "/help/index.html");
    make_window();
    window->ShowMainWindow();
    ASSERT_TRUE(wait_until([&] {
        QApplication::processEvents();
        return picture_shown();
    }));
    // One more pass so the page repaints after its picture arrived.
    QApplication::processEvents();
    ASSERT_TRUE(page_in_front());
    const QImage shot = window->grab().toImage();
    QDir().mkpath(SCREENSHOT_DIR);
    const QString path = QString(SCREENSHOT_DIR) + "/main_window_at_start.png";
    ASSERT_TRUE(shot.save(path));
    // The page's orange picture is on the screen, inside the page's place.
    const QImage page = window->brsMain->viewport()->grab().toImage();
    int orange = 0;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (page.pixelColor(x, y) == QColor(255, 140, 0)) ++orange;
    EXPECT_EQ(orange, 40 * 20) << path.toStdString();
}

// The pixels of `shot` vary (not a blank picture).
double variance(const QImage& shot) {
    double sum = 0, sq = 0;
    int n = 0;
    // Every second pixel of every second row: a quarter of the picture.
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) {
            double g = qGray(shot.pixel(x, y));
            sum += g;
            sq += g * g;
            ++n;
        }
    double mean = sum / n;
    // Variance of the gray levels, mean of squares minus square of mean; 0 for a one-colour
    // picture.
    return sq / n - mean * mean;
}

// Under Xvfb (DISPLAY set) with a CJK font: the main window with videos and
// thumbnails, saved into the test's output folder.
TEST_F(MainWindow, ScreenshotOfTheMainWindow) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    make_library();
    ASSERT_TRUE(speed_test::make_video(cache + "a.flv", 4));
    // d.flv is a second video made with "orange", so the two thumbnails differ.
    ASSERT_TRUE(speed_test::make_video(cache + "d.flv", 4, "orange"));
    for (const char* g : {"btnPlay", "btnEdit", "btnDel"})
        for (const char* hot : {"", "_highl"})
            std::filesystem::copy_file(tarvo_test::program_file(std::string(g) + hot + ".bmp"),
                                       env.dir.file(std::string(g) + hot + ".bmp"));
    make_window();
    // Two library entries with thumbnails, one plain cache file.
    tarvospeed::TVideoItem* a = core->Manager->Videos.FindByPath(cache + "a.flv");
    a->Title = "测试图案 视频";
    a->Descr = "电影标签里的视频\r\n鼠标划过时显示截图";
    // RenameVideo gives the plain file an entry titled as given, which can then take a thumbnail.
    tarvospeed::TVideoItem* d = core->RenameVideo(cache + "d.flv", "橙色 短片");
    ASSERT_NE(d, nullptr);
    std::string error;
    ASSERT_EQ(core->Manager->GrabThumbnail(*a, error), 0) << error;
    ASSERT_EQ(core->Manager->GrabThumbnail(*d, error), 0) << error;
    window->ShowMainWindow();
    window->trvSpecials->setCurrentItem(window->nodeAll);
    QApplication::processEvents();
    // ShowVideoInfo shows the hover panel for that row without a mouse event.
    window->ShowVideoInfo(row_of("测试图案 视频"));
    QApplication::processEvents();
    ASSERT_TRUE(window->fpnVideoInfo->isVisible());
    QImage shot = window->grab().toImage();
    QDir().mkpath(SCREENSHOT_DIR);
    const QString path = QString(SCREENSHOT_DIR) + "/main_window.png";
    ASSERT_TRUE(shot.save(path));
    EXPECT_EQ(window->windowTitle(), "塔沃-视频加速器");
    // Above 50 the picture is not one flat colour, so the grab captured drawn content.
    EXPECT_GT(variance(shot), 50.0) << path.toStdString();
}

TEST_F(MainWindow, ScreenshotsOfTheSettingsAndTheEditor) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    make_library();
    ASSERT_TRUE(speed_test::make_video(cache + "a.flv", 4));
    make_window();
    QDir().mkpath(SCREENSHOT_DIR);

    // The window's own settings dialog, filled from the stored values before it is shown.
    tarvospeed::TfrmSetting& settings = *window->frmSetting;
    settings.ShowSettings();
    settings.show();
    QApplication::processEvents();
    QImage shot = settings.grab().toImage();
    ASSERT_TRUE(shot.save(QString(SCREENSHOT_DIR) + "/settings.png"));
    EXPECT_EQ(settings.windowTitle(), "参数设置");
    EXPECT_GT(variance(shot), 50.0);
    settings.hide();

    tarvospeed::TfrmVideoEditor& ed = *window->frmVideoEditor;
    // The editor for a.flv's entry, with the real video behind it.
    ed.Prepare(cache + "a.flv", core->Manager->Videos.FindByPath(cache + "a.flv"));
    ed.show();
    QApplication::processEvents();
    shot = ed.grab().toImage();
    ASSERT_TRUE(shot.save(QString(SCREENSHOT_DIR) + "/editor.png"));
    EXPECT_EQ(ed.windowTitle(), "我的视频收藏信息");
    EXPECT_GT(variance(shot), 50.0);
    ed.hide();
}

}  // namespace
