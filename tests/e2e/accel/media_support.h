// What the HTML5 video tests share: an MP4 made by ffmpeg that plays from its
// first bytes, and headless Chromium left open on a page through a proxy.
#pragma once

#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "test_support.h"

namespace accel_test {

// 24 s of 640x360 at 3 Mbit/s into `out`: about 9 MiB, the moov box first so
// that playing starts from the first bytes. ffmpeg's exit status; its
// messages in `messages`.
inline int make_mp4(const std::filesystem::path& out, std::string& messages) {
    std::istringstream words(
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
        "-t 24 -c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 1M -pix_fmt yuv420p "
        "-movflags +faststart");
    std::vector<std::string> ffmpeg{std::istream_iterator<std::string>(words), {}};
    ffmpeg.push_back(out.string());
    return platform::run_program(ffmpeg, messages, 120000);
}

// Headless Chromium with a new profile on `url`, through the proxy (loopback
// included), until stopped; `env` is added to its environment (a HOME whose
// NSS database it is to trust, for one).
class Player {
  public:
    Player(int proxy_port, const std::string& url,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
        platform::ChildOptions o;
        o.env = {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"no_proxy", ""}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        child_.start(
            {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--autoplay-policy=no-user-gesture-required",
             "--user-data-dir=" + profile_.path().string(),
             "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
             "--proxy-bypass-list=<-loopback>", url},
            o);
    }
    ~Player() { child_.stop(); }
    void stop() { child_.stop(); }

  private:
    tarvo_test::TempDir profile_;
    platform::ChildProcess child_;
};

// "a=1&b=2" as a map.
inline std::map<std::string, std::string> query(const std::string& args) {
    std::map<std::string, std::string> out;
    std::istringstream in(args);
    std::string item;
    while (std::getline(in, item, '&')) {
        std::size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

}  // namespace accel_test
