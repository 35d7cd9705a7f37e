// The video editor with its player: the video being edited plays in the
// editor, a frame becomes the thumbnail (by the button, or by itself after one
// second of a video without one), "确定" writes it, "取消" writes nothing, and
// closing the editor stops playback.
#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <iostream>

#include "PlayerMessages.h"
#include "frm_video_editor.h"
#include "player_env.h"
#include "speed/thumbnail.h"
#include "speed_fixture.h"
#include "uFraControler.h"
#include "uFraVideoWindow.h"

using namespace player_test;
using tarvospeed::TfrmVideoEditor;
using tarvospeed::TVideoItem;

namespace {

class EditorPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GUI_OR_SKIP();
        cache_ = env_.make_cache();
        ASSERT_FALSE(cache_.empty());
        core_ = std::make_unique<tarvospeed::TSpeedCore>(env_.dir.folder());
        ASSERT_EQ(core_->Create(), 0);
        editor_ = std::make_unique<TfrmVideoEditor>(*core_, nullptr, TDSPlayerConfig{"null"});
        editor_->show();
    }
    void TearDown() override {
        editor_.reset();
        if (core_) core_->Finish();
    }

    // 320x240 at 25 fps: red for the first 2.5 s, then blue up to 6 s; with
    // a tone. The core's thumbnail (at 3 s) would be blue, the start is red.
    std::string RedThenBlue(const std::string& name) {
        const std::string path = cache_ + name;
        std::string out;
        EXPECT_EQ(platform::run_program({"/usr/bin/ffmpeg",
                                         "-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "color=c=red:s=320x240:r=25:d=2.5",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "color=c=blue:s=320x240:r=25:d=3.5",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=6",
                                         "-filter_complex",
                                         "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                         "-map",
                                         "[v]",
                                         "-map",
                                         "2:a",
                                         "-c:v",
                                         "flv1",
                                         "-q:v",
                                         "2",
                                         "-c:a",
                                         "libmp3lame",
                                         "-f",
                                         "flv",
                                         path},
                                        out, 120000),
                  0)
            << out;
        return path;
    }
    TDSPlayer& Player() { return editor_->MediaPlayer().Player(); }
    bool PlayingPast(double seconds) {
        return pump_until([&] {
            return Player().State() == TDSPlayer::playing &&
                   Player().Position() > seconds * kMediaTimeUnitsPerSecond;
        });
    }
    // The colour in the middle of the thumbnail the editor shows.
    QColor Thumbnail() const {
        const QImage pic = editor_->ImageGrabbed->pixmap().toImage();
        return pic.isNull() ? QColor() : pic.pixelColor(pic.width() / 2, pic.height() / 2);
    }

    speed_test::SpeedEnv env_;
    std::string cache_;
    std::unique_ptr<tarvospeed::TSpeedCore> core_;
    std::unique_ptr<TfrmVideoEditor> editor_;
};

bool is_red(const QColor& c) { return c.red() > 180 && c.green() < 70 && c.blue() < 70; }

TEST_F(EditorPlayerTest, ThePlayedFrameGrabbedBecomesTheThumbnailOnOk) {
    const std::string video = RedThenBlue("clip.flv");
    editor_->Prepare(video, nullptr);
    // No thumbnail yet: the frame once playback passes one second (red).
    EXPECT_TRUE(editor_->GrabNeeded());
    EXPECT_TRUE(editor_->ImageGrabbed->pixmap().isNull());
    // The video plays in the editor's own video area, from its start (red).
    ASSERT_TRUE(PlayingPast(0.5));
    EXPECT_EQ(editor_->MediaPlayer().Count(), 1);
    EXPECT_EQ(editor_->MediaPlayer().Item(0).title, "未命名");
    TfraVideoWindow* area = editor_->fraVideoWindow1;
    QImage shot;
    const bool shown = pump_until([&] {
        shot = screen_shot(*editor_);
        return is_red(shot.pixelColor(area->mapTo(editor_.get(), area->rect().center())));
    });
    const std::string path = output_folder() + "/editor_playing.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path)));
    std::cout << "screenshot of the editor playing: " << path << std::endl;
    EXPECT_TRUE(shown) << "the editor's video area does not show the video";

    // Paused on a red frame, "截取缩略图" takes it.
    editor_->fraDSControler1->jvgBtnPause->click();
    ASSERT_EQ(Player().State(), TDSPlayer::paused);
    editor_->ButtonGrab->click();
    EXPECT_TRUE(is_red(Thumbnail())) << Thumbnail().name().toStdString();

    editor_->edtTitle->setText("红蓝");
    ASSERT_TRUE(editor_->Confirm());
    std::unique_ptr<TVideoItem> entry = editor_->TakeNewEntry();
    ASSERT_NE(entry, nullptr);
    const std::string bmp = tarvospeed::thumbnail_path(cache_, video);
    EXPECT_EQ(entry->GrabPath, bmp);
    const QImage saved(QString::fromStdString(bmp), "BMP");
    ASSERT_FALSE(saved.isNull()) << bmp;
    EXPECT_EQ(saved.size(), QSize(tarvospeed::THUMB_WIDTH, tarvospeed::THUMB_HEIGHT));
    EXPECT_TRUE(is_red(saved.pixelColor(60, 45))) << saved.pixelColor(60, 45).name().toStdString();

    // Closing the editor clears its play list and stops playback.
    editor_->accept();
    EXPECT_EQ(editor_->MediaPlayer().Count(), 0);
    EXPECT_EQ(Player().State(), TDSPlayer::stopped);
}

TEST_F(EditorPlayerTest, WithoutACoreThumbnailTheFramePastOneSecondIsTaken) {
    const std::string video = RedThenBlue("nothumb.flv");
    // "bmp" is a plain file: the core cannot write its thumbnail there.
    tarvo_test::write_file(cache_ + "bmp", "in the way");
    editor_->Prepare(video, nullptr);
    EXPECT_TRUE(editor_->GrabNeeded());
    EXPECT_TRUE(editor_->ImageGrabbed->pixmap().isNull());
    ASSERT_TRUE(pump_until([&] { return !editor_->GrabNeeded(); }));
    EXPECT_GT(Player().Position(), TfrmVideoEditor::kAutoGrabPosition);
    EXPECT_TRUE(is_red(Thumbnail())) << Thumbnail().name().toStdString();
    // Taken once: later frames (blue) do not replace it.
    ASSERT_TRUE(PlayingPast(3.0));
    EXPECT_TRUE(is_red(Thumbnail()));

    // While the folder cannot be made the picture is not written, and the
    // entry names no thumbnail file.
    ASSERT_TRUE(editor_->Confirm());
    EXPECT_EQ(editor_->Entry()->GrabPath, "");
    std::filesystem::remove(cache_ + "bmp");
    ASSERT_TRUE(editor_->Confirm());
    EXPECT_EQ(editor_->Entry()->GrabPath, tarvospeed::thumbnail_path(cache_, video));
    EXPECT_TRUE(std::filesystem::exists(editor_->Entry()->GrabPath));
}

TEST_F(EditorPlayerTest, CancelAfterTheAutomaticGrabLeavesEntryAndFolderAlone) {
    const std::string video = RedThenBlue("kept.flv");
    TVideoItem entry;
    entry.Title = "kept";
    entry.Path = video;
    entry.ReadFileData();
    editor_->hide();
    bool grabbed = false;
    // Inside the modal loop: once the frame past one second is taken, "取消".
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (editor_->GrabNeeded() || editor_->ImageGrabbed->pixmap().isNull()) return;
        grabbed = true;
        watch.stop();
        editor_->ButtonCancel->click();
    });
    watch.start();
    EXPECT_EQ(editor_->EditVideo(video, &entry), nullptr);
    EXPECT_TRUE(grabbed);
    EXPECT_EQ(entry.GrabPath, "");
    EXPECT_FALSE(std::filesystem::exists(cache_ + "bmp")) << "no thumbnail written";
}

TEST_F(EditorPlayerTest, AFileThatDoesNotPlayGivesItsMessageAndTheEditorGoesOn) {
    const std::string notes = cache_ + "notes.flv";
    tarvo_test::write_file(notes, "not a video at all\r\n");
    editor_->Prepare(notes, nullptr);
    const QString expected = QString::fromUtf8(player_message(TDSOpenResult::not_playable)) + "\n" +
                             QString::fromStdString(notes);
    EXPECT_EQ(editor_->LastPlayerMessage().toStdString(), expected.toStdString());
    EXPECT_FALSE(editor_->GrabNeeded()) << "nothing to take a picture of";
    EXPECT_EQ(Player().State(), TDSPlayer::stopped);
    // The fields still work, and the next video plays.
    editor_->edtTitle->setText("notes");
    EXPECT_TRUE(editor_->Confirm());
    editor_->Prepare(RedThenBlue("next.flv"), nullptr);
    EXPECT_TRUE(PlayingPast(0.3));
}

TEST_F(EditorPlayerTest, CancellingTheModalEditorStopsPlaybackAndAddsNothing) {
    const std::string video = RedThenBlue("cancel.flv");
    editor_->hide();
    bool played = false;
    // Inside the modal loop: once the video plays, "取消".
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (Player().State() != TDSPlayer::playing || Player().Position() <= 0) return;
        played = true;
        watch.stop();
        editor_->ButtonCancel->click();
    });
    watch.start();
    EXPECT_EQ(editor_->EditVideo(video, nullptr), nullptr);
    EXPECT_TRUE(played);
    EXPECT_EQ(editor_->TakeNewEntry(), nullptr);
    EXPECT_EQ(Player().State(), TDSPlayer::stopped);
    EXPECT_EQ(editor_->MediaPlayer().Count(), 0);
    EXPECT_EQ(core_->Manager->Videos.Count(), 0u);
}

}  // namespace
