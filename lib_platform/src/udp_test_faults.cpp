/*
 * Simulates loss, duplication and delay of outgoing UDP datagrams for tests, under a rule read
 * from the environment variable named by kVariable or set in code. udp_test_faults_on reads the
 * variable once and reports whether any percentage is above zero; when it is, each send goes
 * through Seam::send, which draws its choices from a seeded generator under mu_, so one seed and
 * one send order repeat the same choices. Held datagrams wait in a map sorted by due time until
 * one detached thread sends them.
 */
#include "udp_test_faults.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/udp.h"

namespace platform {

namespace {

constexpr const char* kVariable = "TARVO_TEST_UDP_FAULTS";

// A datagram held back: sent later from its own duplicate of the descriptor.
struct Held {
    // A duplicate of the sender's descriptor, closed by the thread once sent, so closing the
    // socket meanwhile does not lose the datagram.
    int fd;
    std::string bytes;
    bool has_to;
    sockaddr_in to;
};

long raw_send(int fd, const void* buf, std::size_t len, const sockaddr_in* to) {
    if (to == nullptr) return ::send(fd, buf, len, MSG_NOSIGNAL);
    return ::sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
}

// The seam's state. Made once and never freed: held datagrams may still be
// waiting when the process ends, and static destruction must not race them.
class Seam {
  public:
    void set(const UdpTestFaults& f) {
        std::lock_guard<std::mutex> lock(mu_);
        faults_ = f;
        // The generator restarts from the seed on each set, so the same rule repeats the same
        // draws.
        rng_.seed(f.seed);
        on_ = f.drop_percent > 0 || f.dup_percent > 0 || f.delay_percent > 0;
    }
    bool on() const { return on_.load(); }

    long send(int fd, const void* buf, std::size_t len, const sockaddr_in* to) {
        bool drop, dup, delay;
        std::uint64_t hold_ms = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            counts_.seen++;
            // Drop excludes the others; dup and delay are drawn apart, so one datagram may be
            // both, and then the copy leaves at once and the original later.
            drop = draw(faults_.drop_percent);
            dup = !drop && draw(faults_.dup_percent);
            delay = !drop && draw(faults_.delay_percent);
            if (delay) {
                std::uniform_int_distribution<int> ms(1, faults_.delay_max_ms);
                hold_ms = static_cast<std::uint64_t>(ms(rng_));
            }
            if (drop) counts_.dropped++;
            if (dup) counts_.duplicated++;
            if (delay) counts_.delayed++;
        }
        // A dropped datagram reports its full length, like a send the network lost.
        if (drop) return static_cast<long>(len);
        if (delay) {
            hold(fd, buf, len, to, hold_ms);
        } else {
            long n = raw_send(fd, buf, len, to);
            // Only a failed direct send is reported; the copy's result and a delayed send's
            // outcome are not.
            if (n < 0) return n;
        }
        if (dup) raw_send(fd, buf, len, to);
        return static_cast<long>(len);
    }

    UdpTestFaultCounts counts() {
        std::lock_guard<std::mutex> lock(mu_);
        return counts_;
    }

  private:
    bool draw(int percent) {
        // A zero percent draws nothing, so which percentages are set changes the sequence of later
        // draws. Otherwise 0 to 99 is drawn: percent 30 is true for 30 of the 100 values.
        if (percent <= 0) return false;
        std::uniform_int_distribution<int> d(0, 99);
        return d(rng_) < percent;
    }

    void hold(int fd, const void* buf, std::size_t len, const sockaddr_in* to,
              std::uint64_t hold_ms) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // Without a duplicate descriptor the datagram is dropped, yet send still reports its
        // length.
        if (copy < 0) return;  // as if lost
        Held h{copy, std::string(static_cast<const char*>(buf), len), to != nullptr, {}};
        if (to != nullptr) h.to = *to;
        std::lock_guard<std::mutex> lock(held_mu_);
        // Keyed by due time, then a running number, so datagrams due in the same millisecond leave
        // in the order they were held.
        held_.emplace(std::make_pair(monotonic_ms() + hold_ms, next_++), std::move(h));
        // The thread starts on the first hold and runs for the rest of the process.
        if (!thread_started_) {
            thread_started_ = true;
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> lock(held_mu_);
        for (;;) {
            if (held_.empty()) {
                cv_.wait(lock);
                continue;
            }
            std::uint64_t now = monotonic_ms();
            auto first = held_.begin();
            // Waits until the earliest due time; a newly held datagram wakes the thread and the
            // loop reads the head again.
            if (first->first.first > now) {
                cv_.wait_for(lock, std::chrono::milliseconds(first->first.first - now));
                continue;
            }
            Held h = std::move(first->second);
            held_.erase(first);
            // The lock is dropped during the send so hold never waits on the network.
            lock.unlock();
            raw_send(h.fd, h.bytes.data(), h.bytes.size(), h.has_to ? &h.to : nullptr);
            ::close(h.fd);
            lock.lock();
        }
    }

    std::atomic<bool> on_{false};
    std::mutex mu_;  // the rule and the counts
    UdpTestFaults faults_;
    std::mt19937_64 rng_;
    UdpTestFaultCounts counts_;

    std::mutex held_mu_;  // the held datagrams and the thread
    std::condition_variable cv_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Held> held_;
    std::uint64_t next_ = 0;
    bool thread_started_ = false;
};

Seam& seam() {
    // Allocated once and never deleted, as the class comment requires.
    static Seam* s = new Seam;
    return *s;
}

std::once_flag g_env_once;

void read_environment() {
    const char* text = std::getenv(kVariable);
    if (text == nullptr || *text == '\0') return;
    UdpTestFaults f;
    // An unreadable rule aborts the process rather than letting it run without the faults it
    // names.
    if (udp_test_faults_parse(text, &f) != 0) {
        std::fprintf(stderr, "%s: cannot read \"%s\" (see platform/udp.h)\n", kVariable, text);
        std::abort();
    }
    seam().set(f);
}

// A whole number in [lo, hi] filling all of `text`.
bool read_number(const std::string& text, std::uint64_t lo, std::uint64_t hi, std::uint64_t* out) {
    // At most 19 digits stay below 2^64, so v cannot overflow before the range check.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Reads comma-separated "key=value" items, such as "drop=10,delay=5,delay_ms=200,seed=7"; keys not
// given keep UdpTestFaults' defaults and a repeated key keeps its last value. An unknown key, a
// number out of range, an item without '=', an empty item or a trailing comma fails with -1 and
// leaves *out untouched; empty or null text gives the defaults.
int udp_test_faults_parse(const char* text, UdpTestFaults* out) {
    UdpTestFaults f;
    std::string all = text != nullptr ? text : "";
    if (!all.empty() && all.back() == ',') return -1;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        std::size_t eq = item.find('=');
        if (eq == std::string::npos) return -1;
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        std::uint64_t v = 0;
        if (key == "drop" && read_number(value, 0, 100, &v))
            f.drop_percent = static_cast<int>(v);
        else if (key == "dup" && read_number(value, 0, 100, &v))
            f.dup_percent = static_cast<int>(v);
        else if (key == "delay" && read_number(value, 0, 100, &v))
            f.delay_percent = static_cast<int>(v);
        else if (key == "delay_ms" && read_number(value, 1, 10000, &v))
            f.delay_max_ms = static_cast<int>(v);
        else if (key == "seed" && read_number(value, 0, UINT64_MAX, &v))
            f.seed = v;
        else
            return -1;
    }
    *out = f;
    return 0;
}

void udp_test_faults_set(const UdpTestFaults& faults) {
    std::call_once(g_env_once, read_environment);  // the variable must not win later
    seam().set(faults);
}

UdpTestFaultCounts udp_test_fault_counts() { return seam().counts(); }

bool udp_test_faults_on() {
    // Every send asks this, and call_once makes the variable read exactly once, whichever of this
    // and udp_test_faults_set runs first.
    std::call_once(g_env_once, read_environment);
    return seam().on();
}

long udp_test_faults_send(int fd, const void* buf, std::size_t len, const sockaddr_in* to) {
    return seam().send(fd, buf, len, to);
}

}  // namespace platform
