#include "VideoSurface.h"

TVideoSurface::TVideoSurface(QWidget* parent) : QWidget(parent) {
    setObjectName("videoSurface");
    // Without a picture window the black of the video area shows through.
    if (!TVideoRenderWindow::OpenGLAvailable()) return;
    window_ = new TVideoRenderWindow;
    container_ = QWidget::createWindowContainer(window_, this);
    container_->setObjectName("videoContainer");
    // Keys stay with the player's widgets; the picture takes no focus.
    container_->setFocusPolicy(Qt::NoFocus);
    container_->setGeometry(rect());
    connect(window_, &TVideoRenderWindow::frameDrawn, this, &TVideoSurface::frameDrawn);
}

TVideoSurface::~TVideoSurface() { Detach(); }

void TVideoSurface::Attach(mpv_handle* mpv) {
    if (window_) window_->Attach(mpv);
}

void TVideoSurface::Detach() {
    if (window_) window_->Detach();
}

void TVideoSurface::resizeEvent(QResizeEvent*) {
    if (container_) container_->setGeometry(rect());
}
