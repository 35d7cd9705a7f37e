#include "VideoRenderWindow.h"

#include <mpv/render_gl.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace {

// mpv needs neither depth, stencil nor alpha; every buffer left out is memory
// a software renderer would otherwise clear and copy per frame. No swap
// interval: a swap never waits for a vertical blank on the GUI thread (mpv
// times the frames itself).
QSurfaceFormat video_format() {
    QSurfaceFormat format;
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    format.setAlphaBufferSize(0);
    format.setSwapInterval(0);
    return format;
}

void* gl_proc_address(void*, const char* name) {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    return ctx ? reinterpret_cast<void*>(ctx->getProcAddress(name)) : nullptr;
}

}  // namespace

bool TVideoRenderWindow::OpenGLAvailable() {
    static const bool available = [] {
        QOpenGLContext probe;
        probe.setFormat(video_format());
        return probe.create();
    }();
    return available;
}

TVideoRenderWindow::TVideoRenderWindow() {
    setObjectName("videoRenderWindow");
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(video_format());
    setFlags(Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    gl_ = std::make_unique<QOpenGLContext>();
    gl_->setFormat(video_format());
    if (!gl_->create()) gl_.reset();
    // The render context is made and freed while the window itself may not
    // exist yet (not shown): a hidden surface of the same format serves then.
    offscreen_ = std::make_unique<QOffscreenSurface>();
    offscreen_->setFormat(video_format());
    offscreen_->create();
}

TVideoRenderWindow::~TVideoRenderWindow() { Detach(); }

bool TVideoRenderWindow::MakeCurrent() {
    if (!gl_) return false;
    if (isExposed() && handle()) return gl_->makeCurrent(this);
    return offscreen_->isValid() && gl_->makeCurrent(offscreen_.get());
}

void TVideoRenderWindow::Attach(mpv_handle* mpv) {
    Detach();
    if (!mpv || !MakeCurrent()) return;
    mpv_opengl_init_params gl{gl_proc_address, nullptr};
    // No advanced control: the GUI thread, which renders, also waits for the
    // core (opening a file, grabbing a frame), which advanced control forbids.
    int advanced = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&render_, mpv, params) < 0) render_ = nullptr;
    if (render_)
        mpv_render_context_set_update_callback(render_, &TVideoRenderWindow::OnUpdate, this);
    gl_->doneCurrent();
}

void TVideoRenderWindow::Detach() {
    if (!render_) return;
    // After this call mpv no longer calls back; a redraw already queued finds
    // no render context and does nothing.
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    MakeCurrent();
    mpv_render_context_free(render_);
    render_ = nullptr;
    if (gl_) gl_->doneCurrent();
}

void TVideoRenderWindow::OnUpdate(void* self) {
    // On one of mpv's threads: no mpv or OpenGL call here, only queue a redraw.
    auto* window = static_cast<TVideoRenderWindow*>(self);
    if (window->update_queued_.exchange(true)) return;
    QMetaObject::invokeMethod(
        window, [window] { window->Render(false); }, Qt::QueuedConnection);
}

void TVideoRenderWindow::exposeEvent(QExposeEvent*) {
    if (isExposed()) Render(true);
}

void TVideoRenderWindow::resizeEvent(QResizeEvent*) {
    if (isExposed()) Render(true);
}

void TVideoRenderWindow::Render(bool redraw) {
    update_queued_ = false;
    if (!MakeCurrent()) return;
    const bool shown = isExposed();
    if (!render_) {
        // Nothing attached: the area is black.
        if (shown) {
            QOpenGLFunctions* f = gl_->functions();
            f->glClearColor(0, 0, 0, 1);
            f->glClear(GL_COLOR_BUFFER_BIT);
            gl_->swapBuffers(this);
        }
        return;
    }
    const bool new_frame = (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) != 0;
    if (!new_frame && !redraw) return;
    // mpv wakes the window at the frame's display time; rendering never waits.
    int block = 0;
    int skip = shown ? 0 : 1;
    const qreal ratio = devicePixelRatio();
    mpv_opengl_fbo fbo{static_cast<int>(gl_->defaultFramebufferObject()),
                       static_cast<int>(width() * ratio), static_cast<int>(height() * ratio), 0};
    int flip_y = 1;
    // A window nobody sees skips the drawing but still takes the frame, so
    // that playback goes on at its pace.
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip_y},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(render_, params);
    if (!shown) return;
    gl_->swapBuffers(this);
    if (new_frame) {
        ++frames_drawn_;
        emit frameDrawn();
    }
}
