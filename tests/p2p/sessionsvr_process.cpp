/*
 * Starts the test session server as a child process on a random loopback endpoint and reads its
 * report lines back from the file its standard output is sent to. The constructor draws an
 * endpoint and calls start() up to 10 times, stopping at the first one that comes up. start()
 * stops any earlier child, moves the previous output file aside, launches the program and waits
 * for a "listening" line. count() and wait_for() re-read the current output file, so they only see
 * lines from the latest start.
 */
#include "sessionsvr_process.h"

#include <random>
#include <sstream>

#include "test_support.h"

namespace p2p_test {

LoopbackEndpoint random_loopback_endpoint() {
    // Seeded once and shared by every call, so successive draws differ.
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    std::uniform_int_distribution<int> port(20000, 60000);
    LoopbackEndpoint ep;
    ep.ip = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
            std::to_string(octet(rng));
    ep.port = port(rng);
    return ep;
}

SessionServerProcess::SessionServerProcess(const std::filesystem::path& dir,
                                           std::vector<std::pair<std::string, std::string>> env)
    : out_(dir / "sessionsvr.out"), env_(std::move(env)) {
    // If all 10 attempts fail, ok_ stays false and ep_ holds the last endpoint tried.
    for (int attempt = 0; attempt < 10 && !ok_; attempt++) {
        ep_ = random_loopback_endpoint();
        ok_ = start();
    }
}

bool SessionServerProcess::start() {
    // Stops any child still running, so only one server writes the output file.
    child_.stop();
    // A fresh output file per start keeps the earlier lines in a file of their own.
    if (starts_++ > 0)
        std::filesystem::rename(out_, out_.string() + "." + std::to_string(starts_ - 1));
    // With starts_ at 1, the second call moves the first run's file to sessionsvr.out.1, and the
    // third call moves it to sessionsvr.out.2.
    platform::ChildOptions o;
    o.stdout_path = out_.string();
    o.stderr_path = out_.string() + ".err";
    o.env = env_;
    if (child_.start({tarvo_test::program_file("tarvo_sessionsvr"), "-a", ep_.ip, "-p",
                      std::to_string(ep_.port)},
                     o) != 0)
        return false;
    bool up = tarvo_test::wait_until(
        [&] { return output().find("listening") != std::string::npos || !child_.running(); },
        std::chrono::seconds(20));
    // A child that exited before or after printing "listening" counts as a failure, so the
    // constructor tries another endpoint.
    return up && child_.running();
}

std::string SessionServerProcess::output() const { return tarvo_test::read_file(out_); }

int SessionServerProcess::count(const std::string& word, const std::string& part) const {
    std::istringstream in(output());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // The word must open the line and be followed by a space, so "add" does not match "added";
        // an empty part matches any such line.
        if (line.compare(0, word.size() + 1, word + " ") == 0 &&
            line.find(part) != std::string::npos)
            n++;
    }
    return n;
}

bool SessionServerProcess::wait_for(const std::string& word, const std::string& part, int n,
                                    std::chrono::milliseconds timeout) const {
    return tarvo_test::wait_until([&] { return count(word, part) >= n; }, timeout);
}

}  // namespace p2p_test
