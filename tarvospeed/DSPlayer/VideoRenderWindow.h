// TVideoRenderWindow: the native OpenGL window mpv draws each video frame into,
// through its render API, straight into the window's own framebuffer.
//
// Why a window and not an OpenGL widget: a QOpenGLWidget draws into a texture
// that Qt then composes into the top-level window, one more full-size pass
// per frame. Under software OpenGL (Mesa's llvmpipe, the usual case on a
// machine without a GPU driver and under Xvfb) that pass made playing cost 1.3
// to 2.2 times the CPU of the mpv program, and frames were dropped. A QWindow
// embedded with QWidget::createWindowContainer (TVideoSurface) has a
// framebuffer of its own: mpv draws, the window swaps, nothing is composed
// again, and playing costs about what mpv does (bench/player).
//
// Frames are drawn only when mpv says it has one (its update callback), never
// from a timer; an expose or a resize redraws the current frame. The window
// takes neither input nor focus: clicks, moves and keys reach the widgets
// around it (TfraVideoWindow) as if it were not there.
//
// Threads: everything runs on the GUI thread. mpv's update callback comes on
// one of its threads and only queues one redraw at a time. Rendering does not
// wait for the frame's display time: mpv is told to wake the window at that
// time instead ("video-timing-offset" 0, set by TDSPlayer), so the GUI thread
// never blocks on it.
//
// Lifecycle: `Attach` an mpv core (any time; the render context is made at
// once when OpenGL is available); `Detach` frees the render context and must
// come before the core is destroyed. Without OpenGL (Qt's offscreen platform)
// `Attach` leaves the window without a render context and `Ready` false.
#pragma once

#include <QWindow>
#include <atomic>
#include <memory>

struct mpv_handle;
struct mpv_render_context;
class QOffscreenSurface;
class QOpenGLContext;

class TVideoRenderWindow : public QWindow {
    Q_OBJECT
  public:
    TVideoRenderWindow();
    ~TVideoRenderWindow() override;

    // Whether this platform gives the window an OpenGL context at all.
    static bool OpenGLAvailable();

    void Attach(mpv_handle* mpv);
    void Detach();
    bool Ready() const { return render_ != nullptr; }
    // Video frames shown so far (redraws of the same frame not counted).
    long FramesDrawn() const { return frames_drawn_; }

  signals:
    // A new video frame has been shown.
    void frameDrawn();

  protected:
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    static void OnUpdate(void* self);
    bool MakeCurrent();
    // Takes mpv's pending update; draws when there is a new frame, or always
    // when `redraw` (expose, resize).
    void Render(bool redraw);

    std::unique_ptr<QOpenGLContext> gl_;
    std::unique_ptr<QOffscreenSurface> offscreen_;
    mpv_render_context* render_ = nullptr;
    long frames_drawn_ = 0;
    // Set while a redraw is queued, so that a burst of mpv's callbacks costs
    // one queued call.
    std::atomic<bool> update_queued_{false};
};
