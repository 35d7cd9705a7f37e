// player_probe: plays one file with the built-in player for the player
// benchmark, the way mpv plays it beside it.
//
//   player_probe -display :N [--vo=null] [--frames=1 | --end=SECONDS] FILE
//
// With video the picture goes into a 1280x720 video window through the
// render API; with --vo=null there is no window at all. Audio goes to mpv's
// null output (the benchmark machine has no sound). Prints
// "first_frame_ms=<ms>" (from Open to the first frame shown, or to the first
// position past 0 without video) and ends after the first frame (--frames=1)
// or when the position reaches --end; with video it prints "frames_shown=<n>"
// at the end.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DSPlayClass.h"
#include "uFraVideoWindow.h"

namespace {

// Ends the run at the position asked for, from the player's own 100 ms
// position reports: the probe adds no timer of its own to the playing it
// measures.
struct Probe : TDSPlayerListener {
    void DSPlayerOpened(bool) override {}
    void DSPlayerPosition(std::int64_t position) override {
        if (end > 0 && position >= static_cast<std::int64_t>(end * kMediaTimeUnitsPerSecond))
            QCoreApplication::quit();
    }
    void DSPlayerPaused() override {}
    void DSPlayerStopped() override { QCoreApplication::quit(); }

    // The first frame shown (with video) or the first position past 0.
    void FirstFrame() {
        if (first) return;
        first = true;
        std::printf("first_frame_ms=%lld\n", static_cast<long long>(clock.elapsed()));
        std::fflush(stdout);
        if (one_frame) QCoreApplication::quit();
    }

    bool video = true;
    bool one_frame = false;
    double end = 0;
    bool first = false;
    QElapsedTimer clock;
};

}  // namespace

int main(int argc, char** argv) {
    Probe probe;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vo=null") == 0)
            probe.video = false;
        else if (std::strcmp(argv[i], "--frames=1") == 0)
            probe.one_frame = true;
        else if (std::strncmp(argv[i], "--end=", 6) == 0)
            probe.end = std::atof(argv[i] + 6);
        else if (std::strcmp(argv[i], "-display") == 0)
            ++i;  // for Qt
        else
            file = argv[i];
    }
    if (file.empty()) {
        std::fprintf(stderr,
                     "usage: player_probe -display :N [--vo=null] [--frames=1|--end=S] FILE\n");
        return 2;
    }
    QApplication app(argc, argv);
    std::unique_ptr<TfraVideoWindow> window;
    if (probe.video) {
        window = std::make_unique<TfraVideoWindow>();
        window->resize(1280, 720);
        window->show();
        QObject::connect(window->Surface(), &TVideoSurface::frameDrawn,
                         [&probe] { probe.FirstFrame(); });
    }
    TDSPlayer player(window ? window->Surface() : nullptr, &probe, TDSPlayerConfig{"null"});
    probe.clock.start();
    if (!player.Open(file)) {
        std::fprintf(stderr, "player_probe: cannot open %s\n", file.c_str());
        return 1;
    }
    player.Play();
    // Without video the first frame is the first position past 0, looked for
    // every 10 ms until found; the timer stops before the CPU is measured.
    QTimer start;
    start.setInterval(10);
    QObject::connect(&start, &QTimer::timeout, [&] {
        if (player.Position() <= 0) return;
        start.stop();
        probe.FirstFrame();
    });
    if (!probe.video) start.start();
    app.exec();
    if (window) std::printf("frames_shown=%ld\n", window->Surface()->FramesDrawn());
    return 0;
}
