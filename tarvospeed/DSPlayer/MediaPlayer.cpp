/*
 * Keeps an ordered play list over one owned TDSPlayer and acts as that player's listener. Playing
 * goes through PlayIndex and PlayCurrent, and the player's stop report moves on through the list.
 * The list listener may veto additions and clearing before they happen. Most state changes end in
 * MediaRefresh to the control listener.
 */
#include "MediaPlayer.h"

TMediaPlayer::TMediaPlayer(TVideoSurface* video_window, const TDSPlayerConfig& config)
    : player_(std::make_unique<TDSPlayer>(video_window, static_cast<TDSPlayerListener*>(this),
                                          config)) {}

TMediaPlayer::~TMediaPlayer() = default;

bool TMediaPlayer::AddMedia(const std::string& path, const std::string& title) {
    TMediaData item{path, title};
    // On a refusal the list is unchanged and MediaAdded is not sent.
    if (list_listener_ && !list_listener_->MediaAdding(item)) return false;
    items_.push_back(item);
    if (list_listener_) list_listener_->MediaAdded(item);
    Refresh();
    return true;
}

bool TMediaPlayer::ClearList() {
    if (list_listener_ && !list_listener_->MediaClearing()) return false;
    items_.clear();
    // Only the list is reset; the player and its open file are left as they are.
    index_ = -1;
    if (list_listener_) list_listener_->MediaCleared();
    Refresh();
    return true;
}

void TMediaPlayer::PlayIndex(int index) {
    if (index < 0 || index >= Count()) return;
    index_ = index;
    if (list_listener_) list_listener_->MediaSelected(index_);
    PlayCurrent();
}

void TMediaPlayer::PlayCurrent() {
    if (index_ < 0 || index_ >= Count()) return;
    // Play runs only after a successful Open. A failed open still reaches on_opened(false) through
    // DSPlayerOpened.
    if (player_->Open(Item(index_).path)) player_->Play();
    Refresh();
}

void TMediaPlayer::Next() {
    if (items_.empty()) return;
    // Wraps to the start. With 3 items, index 2 gives 0, and index -1 also gives 0.
    PlayIndex(index_ + 1 >= Count() ? 0 : index_ + 1);
}

void TMediaPlayer::Prev() {
    if (items_.empty()) return;
    // Index 0 or -1 goes to Count() - 1.
    PlayIndex(index_ - 1 < 0 ? Count() - 1 : index_ - 1);
}

void TMediaPlayer::PauseResume() {
    player_->PauseResume();
    Refresh();
}

void TMediaPlayer::Stop() { player_->Stop(); }

void TMediaPlayer::Close() {
    ClearList();
    // Stop comes after ClearList: with index -1 the stop report only refreshes instead of playing
    // on.
    Stop();
    player_->Release();
}

void TMediaPlayer::Seek(std::int64_t position) { player_->Seek(position); }

void TMediaPlayer::DSPlayerOpened(bool ok) {
    if (on_opened) on_opened(ok);
}

void TMediaPlayer::DSPlayerPosition(std::int64_t position) {
    if (control_listener_) control_listener_->MediaPosition(position, player_->Duration());
    if (on_position) on_position(position);
}

void TMediaPlayer::DSPlayerPaused() { Refresh(); }

void TMediaPlayer::DSPlayerStopped() {
    // The end of a file and a stop request alike move on to the next item.
    if (index_ >= 0 && index_ < Count() - 1)
        Next();
    else
        Refresh();
}

void TMediaPlayer::Refresh() {
    if (control_listener_) control_listener_->MediaRefresh();
}
