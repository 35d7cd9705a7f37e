/*
 * Builds the player's control strip, with a position slider above the transport buttons, the mute
 * buttons and a volume slider, and relays them to a TMediaPlayer. Every control does nothing until
 * SetPlayer binds a player, which also makes this frame the player's control listener.
 * MediaPosition and MediaRefresh bring the slider and the visible buttons up to date. Slider moves
 * made in code are wrapped in QSignalBlocker so that they never loop back into a seek.
 */
#include "uFraControler.h"

#include <QHBoxLayout>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// A click on the position slider moves to the clicked place, as a seek bar
// does, not one page step towards it.
class SeekBarStyle : public QProxyStyle {
  public:
    // Only this hint changes: left and middle clicks jump straight to the clicked value, which
    // PositionMoved turns into a seek.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton | Qt::MiddleButton;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};

QPushButton* button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    return b;
}

}  // namespace

TfraDSControler::TfraDSControler(QWidget* parent) : QWidget(parent) {
    setObjectName("fraDSControler");
    trkPlayPos = new QSlider(Qt::Horizontal, this);
    trkPlayPos->setObjectName("trkPlayPos");
    // The value is a fraction of the duration in kPositionSteps steps; PositionMoved and
    // MediaPosition convert both ways.
    trkPlayPos->setRange(0, kPositionSteps);
    auto* seek_style = new SeekBarStyle;
    // setStyle takes no ownership; parenting the style to the slider frees it with the slider.
    seek_style->setParent(trkPlayPos);
    trkPlayPos->setStyle(seek_style);
    jvgBtnPlay = button(this, "jvgBtnPlay", QStringLiteral("播放"));
    jvgBtnPause = button(this, "jvgBtnPause", QStringLiteral("暂停"));
    JvgBtnStop = button(this, "JvgBtnStop", QStringLiteral("停止"));
    jvgBtnPrev = button(this, "jvgBtnPrev", QStringLiteral("上一首"));
    jvgBtnNext = button(this, "jvgBtnNext", QStringLiteral("下一首"));
    jvgBtnSound = button(this, "jvgBtnSound", QStringLiteral("静音"));
    jvgBtnSoundOff = button(this, "jvgBtnSoundOff", QStringLiteral("打开声音"));
    trkSound = new QSlider(Qt::Horizontal, this);
    trkSound->setObjectName("trkSound");
    // VolumeChanged sends the value times 100 to the player, so 100 gives 10000 and 50 gives 5000.
    trkSound->setRange(50, 100);
    trkSound->setValue(100);
    trkSound->setMaximumWidth(100);

    auto* buttons = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(jvgBtnPlay), static_cast<QWidget*>(jvgBtnPause),
                       static_cast<QWidget*>(JvgBtnStop), static_cast<QWidget*>(jvgBtnPrev),
                       static_cast<QWidget*>(jvgBtnNext)})
        buttons->addWidget(w);
    buttons->addStretch();
    buttons->addWidget(jvgBtnSound);
    buttons->addWidget(jvgBtnSoundOff);
    buttons->addWidget(trkSound);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(trkPlayPos);
    layout->addLayout(buttons);

    connect(jvgBtnPlay, &QPushButton::clicked, this, &TfraDSControler::PlayClicked);
    connect(jvgBtnPause, &QPushButton::clicked, this, [this] {
        if (player_) player_->PauseResume();
    });
    connect(JvgBtnStop, &QPushButton::clicked, this, [this] {
        if (player_) player_->Stop();
    });
    connect(jvgBtnNext, &QPushButton::clicked, this, [this] {
        if (player_) player_->Next();
    });
    connect(jvgBtnPrev, &QPushButton::clicked, this, [this] {
        if (player_) player_->Prev();
    });
    // The mute buttons only move the volume slider to an end; its valueChanged then sets the
    // player's volume and switches which button shows.
    connect(jvgBtnSound, &QPushButton::clicked, this,
            [this] { trkSound->setValue(trkSound->minimum()); });
    connect(jvgBtnSoundOff, &QPushButton::clicked, this,
            [this] { trkSound->setValue(trkSound->maximum()); });
    connect(trkPlayPos, &QSlider::valueChanged, this, &TfraDSControler::PositionMoved);
    connect(trkSound, &QSlider::valueChanged, this, &TfraDSControler::VolumeChanged);
    // With no player yet, Play shows and Pause, Next and Prev hide (count 0, index -1).
    MediaRefresh();
}

TfraDSControler::~TfraDSControler() {
    if (player_) player_->SetControlListener(nullptr);
}

// Moves the listener from the old player to the new one and gives the new one the slider's volume,
// so the two agree from the start; null unbinds.
void TfraDSControler::SetPlayer(TMediaPlayer* player) {
    if (player_) player_->SetControlListener(nullptr);
    player_ = player;
    if (player_) {
        player_->SetControlListener(this);
        player_->SetVolume(trkSound->value() * 100);
    }
    MediaRefresh();
}

void TfraDSControler::PlayClicked() {
    // While playing, Play does nothing; Pause is the visible button then.
    if (!player_) return;
    // A paused file resumes; a stopped one starts from the current item.
    if (player_->State() == TDSPlayer::paused)
        player_->PauseResume();
    else if (player_->State() == TDSPlayer::stopped)
        player_->PlayCurrent();
}

void TfraDSControler::PositionMoved(int value) {
    if (!player_) return;
    // The value is widened to 64 bits before multiplying by the duration; kPositionSteps / 2 seeks
    // to half the duration.
    player_->Seek(static_cast<std::int64_t>(value) * player_->Duration() / kPositionSteps);
}

void TfraDSControler::VolumeChanged(int value) {
    if (player_) player_->SetVolume(value * 100);
    MediaRefresh();
}

void TfraDSControler::MediaPosition(std::int64_t position, std::int64_t duration) {
    // A zero duration would divide by zero, so the slider is left as it is.
    if (duration <= 0) return;
    // Blocked so that showing the position does not reach PositionMoved and seek back to it.
    const QSignalBlocker quiet(trkPlayPos);
    trkPlayPos->setValue(static_cast<int>(position * kPositionSteps / duration));
}

void TfraDSControler::MediaRefresh() {
    const bool playing = player_ && player_->State() == TDSPlayer::playing;
    // A stopped file stands at its start (the end of media seeks there too):
    // the slider says so.
    if (!player_ || player_->State() == TDSPlayer::stopped) {
        const QSignalBlocker quiet(trkPlayPos);
        trkPlayPos->setValue(0);
    }
    const int count = player_ ? player_->Count() : 0;
    const int index = player_ ? player_->Index() : -1;
    jvgBtnPlay->setVisible(!playing);
    jvgBtnPause->setVisible(playing);
    // Both show whenever the list has two or more items; with one item (index 0) or none (index
    // -1) both tests fail and both hide.
    jvgBtnNext->setVisible(count > 1 || index < count - 1);
    jvgBtnPrev->setVisible(count > 1 || index > 0);
    jvgBtnSound->setVisible(!Muted());
    jvgBtnSoundOff->setVisible(Muted());
}
