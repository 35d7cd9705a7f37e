// TfrmVideoEditor ("我的视频收藏信息"): title, description, tags and
// thumbnail of one video, with the built-in player's video area and control
// frame playing the video being edited (a TMediaPlayer of its own).
//
// Thumbnail: for a video without one the player's frame is taken once
// playback passes one second; "截取缩略图" takes the frame the player shows
// now. What the editor shows is written to the thumbnail file (the cache
// folder's "bmp/") on "确定" only, and the entry's GrabPath then names that
// file; "取消" leaves both the entry and the folder as they were.
//
// The description takes at most DESCR_MAX_LENGTH characters (a line break
// counts one); more typed or pasted is cut.
//
// EditVideo() is the modal use; Prepare() and Confirm() are its two halves,
// which tests drive without a modal loop. Closing the editor in any way
// clears its play list and stops playback.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "MediaPlayer.h"
#include "speed/speed_core.h"

class QMessageBox;
class TfraDSControler;
class TfraVideoWindow;

namespace tarvospeed {

constexpr int DESCR_MAX_LENGTH = 5000;

class TfrmVideoEditor : public QDialog {
    Q_OBJECT
  public:
    // `player_config` sets up the editor's player engine (tests choose the
    // audio output; the program keeps the defaults).
    explicit TfrmVideoEditor(TSpeedCore& core, QWidget* parent = nullptr,
                             const TDSPlayerConfig& player_config = {});
    ~TfrmVideoEditor() override;

    // The entry edited (or a new one for a cache file without entry, owned
    // by the caller once returned); null when cancelled.
    TVideoItem* EditVideo(const std::string& path, TVideoItem* entry);
    void Prepare(const std::string& path, TVideoItem* entry);
    // "确定": false (with "请填写标题.") while the title is empty; else the
    // fields go into the entry and the thumbnail into its file.
    bool Confirm();
    // A new entry made by Prepare(), handed over after Confirm().
    std::unique_ptr<TVideoItem> TakeNewEntry() { return std::move(new_entry_); }
    TVideoItem* Entry() const { return entry_; }
    // Whether the thumbnail is still to be taken from the playing video.
    bool GrabNeeded() const { return grab_needed_; }
    TMediaPlayer& MediaPlayer() { return *player_; }
    // The text of the last message about a file that does not play ("" when
    // none was shown).
    QString LastPlayerMessage() const { return last_player_message_; }

    TfraVideoWindow* fraVideoWindow1;
    TfraDSControler* fraDSControler1;
    QLabel* lblGrabPic;
    QLabel* ImageGrabbed;
    QPushButton* ButtonGrab;
    QLineEdit* edtTitle;
    QPlainTextEdit* mmoDescr;
    QTreeWidget* trvCategory;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;
    std::function<void(const QString& text)> Message;

    // One second of media time: the automatic grab waits until playback has
    // passed it.
    static constexpr std::int64_t kAutoGrabPosition = 10000000;

  public slots:
    void done(int result) override;

  private:
    // "截取缩略图": the player's current frame at 120x90; false when there is
    // no frame to take.
    bool Grab();
    void LimitDescription();
    void PlayerPosition(std::int64_t position);
    void PlayerOpened(bool ok);
    // Writes the picture shown to the entry's thumbnail file; false when
    // there is none or it cannot be written.
    bool SaveThumbnail();

    TSpeedCore& core_;
    TVideoItem* entry_ = nullptr;
    std::unique_ptr<TVideoItem> new_entry_;
    std::string path_;
    bool grab_needed_ = false;
    std::unique_ptr<TMediaPlayer> player_;
    QString last_player_message_;
    QPointer<QMessageBox> player_message_box_;
};

}  // namespace tarvospeed
