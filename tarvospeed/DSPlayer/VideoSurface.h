// TVideoSurface: the widget that shows the picture of a TDSPlayer.
//
// It holds a TVideoRenderWindow (mpv's render API straight into a native
// OpenGL window, see there why a window) embedded with
// QWidget::createWindowContainer, so that the widget tree sizes, shows and
// hides it like any other child. Input passes through the picture to this
// widget and its parents.
//
// Grabbing: QWidget::grab() does not see a native child window; a screenshot
// of what is on screen (QScreen::grabWindow) does. The current frame itself
// comes from TDSPlayer::Snapshot.
//
// Lifecycle: `Attach` the mpv core before or after the widget is shown; the
// render context is made at once. `Detach` frees the render context and must
// come before the core is destroyed (TDSPlayer does it); destroying the widget
// detaches too. Where the platform has no OpenGL (Qt's offscreen platform) the
// surface stays a black area and `Ready` false: a file then plays without
// picture. Until a file shows a picture the surface is black.
#pragma once

#include <QWidget>

#include "VideoRenderWindow.h"

struct mpv_handle;

class TVideoSurface : public QWidget {
    Q_OBJECT
  public:
    explicit TVideoSurface(QWidget* parent = nullptr);
    ~TVideoSurface() override;

    void Attach(mpv_handle* mpv);
    void Detach();
    // Whether mpv can draw here.
    bool Ready() const { return window_ && window_->Ready(); }
    // Video frames shown so far (redraws of the same frame not counted).
    long FramesDrawn() const { return window_ ? window_->FramesDrawn() : 0; }

  signals:
    // A new video frame has been shown.
    void frameDrawn();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    TVideoRenderWindow* window_ = nullptr;  // owned by its container
    QWidget* container_ = nullptr;
};
