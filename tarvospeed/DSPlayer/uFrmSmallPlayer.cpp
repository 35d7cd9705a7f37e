/*
 * Builds the player window, a splitter with the video area and control frame on the left and the
 * play list on the right, and owns the TMediaPlayer that these frames are bound to. PlayFile and
 * PlayList refill the player's list, show the window and start the first item. The player's
 * on_opened callback reports a failed opening through show_open_message. Full screen hides
 * everything but the video and keeps the normal bounds for LeaveFullScreen. Mouse signals from the
 * video frame show and hide the cursor and controls, and timTaskBar, started at each showing and
 * stopped at closing, ends full screen once playback stops.
 */
#include "uFrmSmallPlayer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <filesystem>

#include "PlayerMessages.h"

namespace {

// The play list starts 160 wide, so the left side gets 674 - 160 = 514.
constexpr int kClientWidth = 674;
constexpr int kClientHeight = 456;
// Mouse moves in full-screen mode that count as the user being back.
constexpr int kMovesToWake = 30;

}  // namespace

TfrmSmallPlayer::TfrmSmallPlayer(const TDSPlayerConfig& config, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName("frmSmallPlayer");
    setWindowTitle(QString::fromUtf8(kPlayerCaption));
    resize(kClientWidth, kClientHeight);

    auto* left = new QWidget;
    fraVideoWindow = new TfraVideoWindow(left);
    fraDSControler = new TfraDSControler(left);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    left_layout->addWidget(fraVideoWindow, 1);
    left_layout->addWidget(fraDSControler);
    fraMediaList = new TfraMediaList;
    splitMain = new QSplitter(Qt::Horizontal, this);
    splitMain->setObjectName("splitMain");
    splitMain->addWidget(left);
    splitMain->addWidget(fraMediaList);
    splitMain->setStretchFactor(0, 1);
    splitMain->setSizes({kClientWidth - 160, 160});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitMain);

    timTaskBar.setObjectName("timTaskBar");
    timTaskBar.setInterval(300);
    dlgOpenVideo = new QFileDialog(this);
    dlgOpenVideo->setObjectName("dlgOpenVideo");

    // The frames hold this player as a raw pointer, so the destructor unbinds them before freeing
    // it.
    player_ = std::make_unique<TMediaPlayer>(fraVideoWindow->Surface(), config);
    fraDSControler->SetPlayer(player_.get());
    fraMediaList->SetPlayer(player_.get());
    // Every opening, good or bad, reaches Opened; the flag is not used there.
    player_->on_opened = [this](bool ok) { Opened(ok); };

    connect(fraVideoWindow, &TfraVideoWindow::clicked, this, [this] { player_->PauseResume(); });
    connect(fraVideoWindow, &TfraVideoWindow::doubleClicked, this, [this] {
        if (player_->State() == TDSPlayer::stopped) return;
        // The first click of the double-click paused or resumed; undo it.
        player_->PauseResume();
        ToggleFullScreen();
    });
    connect(fraVideoWindow, &TfraVideoWindow::mouseMoved, this, &TfrmSmallPlayer::MouseMoved);
    // The hide-mouse timer's mouseIdle hides the cursor and controls, but only in full screen.
    connect(fraVideoWindow, &TfraVideoWindow::mouseEntered, this,
            [this] { fraVideoWindow->timHideMouse.start(); });
    connect(fraVideoWindow, &TfraVideoWindow::mouseIdle, this, [this] {
        if (full_screen_) SetCursorHidden(true);
    });
    // The twin of showing and hiding the task bar: a stopped file ends full
    // screen, as the window's own timer does it.
    connect(&timTaskBar, &QTimer::timeout, this, [this] {
        if (full_screen_ && player_->State() == TDSPlayer::stopped) LeaveFullScreen();
    });
}

TfrmSmallPlayer::~TfrmSmallPlayer() {
    // The frames stay until QWidget's destructor; unbind them from the player
    // that goes first.
    fraDSControler->SetPlayer(nullptr);
    fraMediaList->SetPlayer(nullptr);
    // Freed while the frames still exist but no longer point to it.
    player_.reset();
}

void TfrmSmallPlayer::ShowAndRaise() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void TfrmSmallPlayer::showEvent(QShowEvent* event) {
    // The first showing puts the window in the middle of the screen it opens
    // on, whole, wherever the window manager would have put it.
    if (!placed_ && !event->spontaneous()) {
        // Set at once so only the first showing asked for by the program centres; spontaneous
        // shows from the window system are skipped.
        placed_ = true;
        if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
            const QRect area = s->availableGeometry();
            // The decorations' size is added so that the whole framed window is centred. Example:
            // area 0,0 1920×1080 (centre 959,539) and a 674×456 window without decorations give
            // position 622,311.
            const QSize frame = frameGeometry().size() - geometry().size();
            move(area.center() -
                 QPoint((width() + frame.width()) / 2, (height() + frame.height()) / 2));
        }
    }
    QWidget::showEvent(event);
    timTaskBar.start();
}

void TfrmSmallPlayer::PlayFile(const std::string& path, const std::string& title) {
    const int index = player_->Index();
    // The same file, already current in a visible window, is only brought forward, not restarted;
    // the range test guards Item.
    if (isVisible() && index >= 0 && index < player_->Count() &&
        player_->Item(index).path == path) {
        ShowAndRaise();
        return;
    }
    player_->ClearList();
    player_->AddMedia(path,
                      title.empty() ? std::filesystem::path(path).filename().string() : title);
    ShowAndRaise();
    player_->PlayIndex(0);
}

void TfrmSmallPlayer::PlayList(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    player_->ClearList();
    for (const std::string& line : lines) {
        // Split at the first '=' only: "a.mp4=Part=1" gives path "a.mp4" and title "Part=1"; a
        // line without '=' gets an empty title.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            player_->AddMedia(line, "");
        else
            player_->AddMedia(line.substr(0, eq), line.substr(eq + 1));
    }
    ShowAndRaise();
    player_->PlayIndex(0);
}

void TfrmSmallPlayer::Opened(bool) {
    const QString shown = show_open_message(this, *player_, message_);
    // An opening with no message keeps the earlier text, so LastMessage reports the last box
    // shown, not the last opening.
    if (!shown.isEmpty()) last_message_ = shown;
}

void TfrmSmallPlayer::closeEvent(QCloseEvent* event) {
    // Full screen is left first so that the window gets back its frame and normal bounds before it
    // closes.
    if (full_screen_) LeaveFullScreen();
    player_->Close();
    timTaskBar.stop();
    QWidget::closeEvent(event);
}

void TfrmSmallPlayer::keyPressEvent(QKeyEvent* event) {
    // Esc is taken only in full screen; otherwise it reaches QWidget like any other key.
    if (event->key() == Qt::Key_Escape && full_screen_) {
        LeaveFullScreen();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfrmSmallPlayer::ToggleFullScreen() {
    if (full_screen_)
        LeaveFullScreen();
    else
        EnterFullScreen();
}

void TfrmSmallPlayer::EnterFullScreen() {
    full_screen_ = true;
    // Saved before the frame flag changes; LeaveFullScreen puts them back.
    normal_bounds_ = geometry();
    fraDSControler->hide();
    fraMediaList->hide();
    // Handle 1 is the bar between the left side and the play list.
    splitMain->handle(1)->hide();
    setWindowFlag(Qt::FramelessWindowHint, true);
    // A window with no screen uses 1024×768.
    const QRect screen = this->screen() ? this->screen()->geometry() : QRect(0, 0, 1024, 768);
    showFullScreen();
    setGeometry(0, 0, screen.width(), screen.height() + 10);
    mouse_moves_ = 0;
}

void TfrmSmallPlayer::LeaveFullScreen() {
    full_screen_ = false;
    // Cursor and controls come back and the hide timer stops; mouseIdle does nothing outside full
    // screen anyway.
    SetCursorHidden(false);
    fraVideoWindow->timHideMouse.stop();
    setWindowFlag(Qt::FramelessWindowHint, false);
    // The saved bounds are applied once the window is back in its normal state.
    showNormal();
    setGeometry(normal_bounds_);
    fraDSControler->show();
    fraMediaList->show();
    splitMain->handle(1)->show();
}

void TfrmSmallPlayer::MouseMoved() {
    if (!full_screen_) return;
    // Moves 1 to 30 do nothing; the 31st shows the cursor and controls, restarts the hide timer
    // and starts the count again.
    if (++mouse_moves_ > kMovesToWake) {
        mouse_moves_ = 0;
        SetCursorHidden(false);
        fraVideoWindow->timHideMouse.start();
    }
}

void TfrmSmallPlayer::SetCursorHidden(bool hidden) {
    // Hidden means the cross cursor over the video and no control frame; shown brings back the
    // arrow and the frame.
    fraVideoWindow->setCursor(hidden ? Qt::CrossCursor : Qt::ArrowCursor);
    fraDSControler->setVisible(!hidden);
}
