// player_bench: the built-in player beside the mpv program on one 720p H.264
// FLV (40 s, made by ffmpeg), under a private Xvfb, audio to mpv's null output.
//
//   1. open to first frame: the built-in player's own time from Open to the
//      first frame drawn (median of 5), and for both programs the time from
//      process start to exit after one frame (--frames=1, median of 5);
//   2. CPU: percent of one core over 20 s of steady playing (from 3 s to 23 s
//      after the start), read from the process's CPU time;
//   3. frames shown per second over the whole run (25 s of a 25 fps video): a
//      player that falls behind drops frames and so spends less, which the
//      CPU figure alone would count in its favour.
//
// Each is measured with --vo=null (no picture) and with video output (mpv
// its own window through --vo=gpu, the built-in player its 1280x720 video
// window through the render API; both on Mesa's software OpenGL, which mpv
// only accepts with --gpu-sw). The built-in player runs once more with Qt's
// EGL integration for X11 instead of its default GLX one (mpv's own choice
// on X11 is EGL).
//
// Usage: player_bench [--also NAME=PROBE]...
//   (needs Xvfb, ffmpeg and mpv; see scripts/setup.sh --bench)
//   --also adds rows for another build of player_probe, e.g. one built from
//   an earlier commit, so that a change is measured before and after in one
//   run beside mpv.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/process_cpu.h"
#include "test_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The video's frame rate and how long the CPU runs play.
constexpr double kFps = 25;
constexpr int kPlaySeconds = 25;

// One program under test: the built-in player (a build of player_probe) or
// the mpv program.
struct Program {
    std::string name;
    std::string probe;        // player_probe to run; "" for mpv
    std::string qt_gl;        // Qt's X11 OpenGL integration, "" for its default (GLX)
    bool video_only = false;  // measured only with video output
};

std::string display;

platform::ChildOptions with_display(const Program& p) {
    platform::ChildOptions o;
    o.env = {{"DISPLAY", display}};
    if (!p.qt_gl.empty()) o.env.push_back({"QT_XCB_GL_INTEGRATION", p.qt_gl});
    return o;
}

std::vector<std::string> command(const Program& p, bool video, const std::string& file,
                                 const std::string& how) {
    if (!p.probe.empty()) {
        std::vector<std::string> argv = {p.probe, "-display", display, how};
        if (!video) argv.push_back("--vo=null");
        argv.push_back(file);
        return argv;
    }
    return {"/usr/bin/mpv", "--no-config", "--ao=null", video ? "--vo=gpu" : "--vo=null",
            "--gpu-sw", "--hwdec=no", "--osc=no", "--ytdl=no", "--audio-display=no",
            // The status line, written to the terminal output at each update;
            // the last one counts the frames played and dropped.
            "--term-status-msg=frames=${estimated-frame-number} dropped=${frame-drop-count}", how,
            file};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The number after the last "key=" in `text`, or -1.
double last_value(const std::string& text, const std::string& key) {
    const auto at = text.rfind(key + "=");
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + key.size() + 1);
}

struct FirstFrame {
    double in_process_ms = -1;  // built-in player only
    double start_to_exit_ms = 0;
};

FirstFrame first_frame(const Program& p, bool video, const std::string& file) {
    std::vector<double> inside, outside;
    for (int i = 0; i < 5; ++i) {
        std::string out;
        const auto t0 = Clock::now();
        const int rc = platform::run_program(command(p, video, file, "--frames=1"), out, 120000,
                                             with_display(p));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (rc != 0) std::fprintf(stderr, "run failed (%d): %s\n", rc, out.c_str());
        outside.push_back(ms);
        const double in = last_value(out, "first_frame_ms");
        if (in >= 0) inside.push_back(in);
    }
    FirstFrame f;
    f.start_to_exit_ms = median(outside);
    if (!inside.empty()) f.in_process_ms = median(inside);
    return f;
}

struct Playing {
    double cpu_percent = -1;
    double fps_shown = -1;  // -1 when the program does not say
};

Playing play(const Program& p, bool video, const std::string& file,
             const tarvo_test::TempDir& dir) {
    platform::ChildOptions o = with_display(p);
    // Appended to by the child: each run starts them afresh.
    o.stdout_path = dir.file("run.out");
    o.stderr_path = dir.file("run.err");
    fs::remove(o.stdout_path);
    fs::remove(o.stderr_path);
    platform::ChildProcess child;
    const auto t0 = Clock::now();
    if (child.start(command(p, video, file, "--end=" + std::to_string(kPlaySeconds)), o) != 0)
        return {};
    std::this_thread::sleep_until(t0 + std::chrono::seconds(3));
    const long a = platform::process_cpu_ms(child.pid());
    const auto ta = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(23));
    const long b = platform::process_cpu_ms(child.pid());
    const auto tb = Clock::now();
    if (child.wait(60000) < 0) child.stop();
    Playing r;
    if (a >= 0 && b >= 0)
        r.cpu_percent = 100.0 * static_cast<double>(b - a) /
                        std::chrono::duration<double, std::milli>(tb - ta).count();
    if (!video) return r;
    const std::string out =
        tarvo_test::read_file(o.stdout_path) + tarvo_test::read_file(o.stderr_path);
    double shown = last_value(out, "frames_shown");
    if (shown < 0 && last_value(out, "frames") >= 0)
        shown = last_value(out, "frames") - std::max(0.0, last_value(out, "dropped"));
    if (shown >= 0) r.fps_shown = shown / kPlaySeconds;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Program> builtins = {
        {"built-in", tarvo_test::program_file("player_probe"), ""},
        {"built-in, EGL", tarvo_test::program_file("player_probe"), "xcb_egl", true}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string also = argv[i + 1];
        const auto eq = also.find('=');
        if (std::strcmp(argv[i], "--also") != 0 || eq == std::string::npos) {
            std::fprintf(stderr, "usage: player_bench [--also NAME=PROBE]...\n");
            return 2;
        }
        builtins.push_back({also.substr(0, eq), also.substr(eq + 1), ""});
    }
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/ffmpeg", "/usr/bin/mpv"})
        if (!fs::exists(tool)) {
            std::fprintf(stderr, "player_bench: %s is missing (scripts/setup.sh --bench)\n", tool);
            return 1;
        }
    tarvo_test::TempDir dir;
    const std::string file = dir.file("720p.flv");
    std::string out;
    if (platform::run_program({"/usr/bin/ffmpeg",
                               "-v",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=1280x720:rate=25",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440:sample_rate=44100",
                               "-t",
                               "40",
                               "-c:v",
                               "libx264",
                               "-pix_fmt",
                               "yuv420p",
                               "-b:v",
                               "2M",
                               "-c:a",
                               "aac",
                               "-f",
                               "flv",
                               file},
                              out, 600000) != 0) {
        std::fprintf(stderr, "player_bench: ffmpeg failed: %s\n", out.c_str());
        return 1;
    }
    tarvo_test::XvfbDisplay xvfb;
    if (!xvfb.start("1920x1080x24")) {
        std::fprintf(stderr, "player_bench: Xvfb did not start\n");
        return 1;
    }
    display = xvfb.name();
    std::printf("720p H.264 + AAC FLV, 40 s at %.0f fps, on Xvfb %s, audio to the null output\n\n",
                kFps, display.c_str());
    std::printf("%-22s %-16s %15s %19s %8s %10s\n", "output", "program", "open->frame ms",
                "start->frame->exit", "CPU %", "fps shown");
    for (bool video : {false, true}) {
        std::vector<Program> runs;
        for (const Program& p : builtins)
            if (video || !p.video_only) runs.push_back(p);
        runs.push_back({"mpv", "", ""});
        std::vector<double> cpu;
        for (const Program& run : runs) {
            const FirstFrame f = first_frame(run, video, file);
            const Playing playing = play(run, video, file, dir);
            cpu.push_back(playing.cpu_percent);
            char inside[32] = "-", fps[32] = "-";
            if (f.in_process_ms >= 0) std::snprintf(inside, sizeof inside, "%.0f", f.in_process_ms);
            if (playing.fps_shown >= 0) std::snprintf(fps, sizeof fps, "%.1f", playing.fps_shown);
            std::printf("%-22s %-16s %15s %16.0f ms %8.1f %10s\n",
                        video ? "video (render / gpu)" : "--vo=null", run.name.c_str(), inside,
                        f.start_to_exit_ms, playing.cpu_percent, fps);
            std::fflush(stdout);
        }
        for (std::size_t i = 0; i + 1 < runs.size(); ++i)
            if (cpu.back() > 0)
                std::printf("%-22s %s / mpv CPU: %.2f\n", "", runs[i].name.c_str(),
                            cpu[i] / cpu.back());
        std::printf("\n");
    }
    return 0;
}
