/*
 * Runs delayed jobs on one worker thread that the constructor starts. Waiting jobs sit in a map
 * keyed by (due time, id), so begin() is always the next one due. post, cancel, stop and poke each
 * take the mutex and notify the condition variable. run holds the mutex except while a job
 * executes. stop sets stopping_, drops every waiting job and joins the thread, so a job already
 * running finishes first.
 */
#include "timer_queue.h"

#include <chrono>

#include "p2p_clock.h"

namespace p2p {

// thread_ is declared last, so the mutex, map and flags are built before run() starts on the new
// thread.
TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() { stop(); }

TimerQueue::Id TimerQueue::post(std::uint64_t delay_ms, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    Id id = next_id_++;
    jobs_.emplace(std::make_pair(p2p_now_ms() + delay_ms, id), std::move(job));
    cv_.notify_one();
    return id;
}

// The scan is linear because the key leads with the due time, not the id. A job that run already
// took out of the map is not found, so cancel returns false.
bool TimerQueue::cancel(Id id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->first.second == id) {
            jobs_.erase(it);
            return true;
        }
    }
    return false;
}

void TimerQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        jobs_.clear();
        cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void TimerQueue::poke() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_one();
}

void TimerQueue::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        std::uint64_t now = p2p_now_ms();
        if (!jobs_.empty() && jobs_.begin()->first.first <= now) {
            std::function<void()> job = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            // The lock is released while the job runs, so the job can post or cancel without
            // deadlock.
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        // Wake at the deadline, and at least every poll interval to read a
        // clock that a test may have moved.
        std::uint64_t wait = P2P_CLOCK_POLL_MS;
        // The first job is not yet due here, so the subtraction cannot wrap. With due 1030, now
        // 1000 and a poll of 50, the wait is 30.
        if (!jobs_.empty() && jobs_.begin()->first.first - now < wait)
            wait = jobs_.begin()->first.first - now;
        cv_.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

}  // namespace p2p
