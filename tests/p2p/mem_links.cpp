/*
 * Implements the in-memory transport. Each endpoint's link table sits under the network's single
 * mutex, and MemNet's one thread pops a queue whose items are either posted jobs (events) or
 * messages. Messages pass the fault rule (loss, reordering, duplication) before delivery, while
 * jobs always run. Delivery finds or makes the receiver's link to the sender and calls its events
 * with no network lock held.
 */
#include "mem_links.h"

#include <memory>
#include <utility>

namespace p2p_test {

int MemLink::send_data(const std::uint8_t* data, std::size_t len) {
    // A link that is not ready rejects the send with -1 and queues nothing, so sent_ counts only
    // accepted messages.
    if (!ready()) return -1;
    owner_->net_->send(owner_->id_, peer_, data, len);
    return 0;
}

void MemLink::add_user() { users++; }

// The owner drops the count and removes the link under the network's lock, so this cannot race
// with delivery or link_to.
void MemLink::release_user() { owner_->release(this); }

// The caller must hold net_->mu_. The made flag tells whether the link is new, which decides
// whether a readiness event must follow.
MemLink* MemLinks::link_locked(std::uint32_t peer, bool* made) {
    auto it = links_.find(peer);
    *made = it == links_.end();
    if (*made) it = links_.emplace(peer, std::make_unique<MemLink>(this, peer)).first;
    return it->second.get();
}

p2p::PeerLink* MemLinks::link_to(std::uint32_t peer) {
    MemLink* link;
    bool made;
    {
        std::lock_guard<std::mutex> lock(net_->mu_);
        link = link_locked(peer, &made);
    }
    // A new link works a moment later, as a channel's checks would find.
    // Links are freed only on the network's thread, after this job.
    if (made) {
        // Readiness is set in a posted job, so link_to returns a link that is not yet ready, and
        // its event runs on the network's thread.
        net_->post([this, link] {
            link->ready_ = true;
            events_->on_link_ready_changed(link);
        });
    }
    return link;
}

MemLink* MemLinks::find(std::uint32_t peer) {
    std::lock_guard<std::mutex> lock(net_->mu_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second.get();
}

void MemLinks::set_ready(std::uint32_t peer, bool ready) {
    net_->post([this, peer, ready] {
        MemLink* link = find(peer);
        // Unknown links and changes to the same value are skipped, so each reported change is a
        // real one.
        if (link == nullptr || link->ready_ == ready) return;
        link->ready_ = ready;
        events_->on_link_ready_changed(link);
    });
}

void MemLinks::close(std::uint32_t peer) {
    net_->post([this, peer] {
        // The link leaves the table under the lock but is destroyed only after on_link_closed
        // returns.
        std::unique_ptr<MemLink> gone;
        {
            std::lock_guard<std::mutex> lock(net_->mu_);
            auto it = links_.find(peer);
            if (it == links_.end()) return;
            gone = std::move(it->second);
            links_.erase(it);
        }
        events_->on_link_closed(gone.get());
    });
}

void MemLinks::release(MemLink* link) {
    std::shared_ptr<MemLink> gone;
    {
        std::lock_guard<std::mutex> lock(net_->mu_);
        // Only the last user's release closes the link; for example, a count going from 2 to 1
        // returns here. The pointer check leaves alone a link that is already gone or replaced.
        if (--link->users > 0) return;
        auto it = links_.find(link->peer_id());
        if (it == links_.end() || it->second.get() != link) return;
        // A shared_ptr is used because std::function needs a copyable capture; the job keeps the
        // link alive through on_link_closed.
        gone.reset(it->second.release());
        links_.erase(it);
    }
    net_->post([this, gone] { events_->on_link_closed(gone.get()); });
}

MemNet::MemNet(MemFaults faults) : faults_(faults), rng_(faults.seed), thread_([this] { run(); }) {}

MemNet::~MemNet() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        // The thread returns at its next wake, so items still queued are never run.
        cv_.notify_one();
    }
    thread_.join();
}

MemLinks* MemNet::endpoint(std::uint32_t id, p2p::PeerLinkEvents* events) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& e = endpoints_[id];
    // Calling again with the same id replaces the endpoint, destroying the old one and its links.
    e = std::make_unique<MemLinks>(this, id, events);
    return e.get();
}

bool MemNet::idle() {
    std::lock_guard<std::mutex> lock(mu_);
    // busy_ covers an item that has left the queue but is still being carried, so the network is
    // not idle until its events return.
    return queue_.empty() && !busy_;
}

void MemNet::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    Item item;
    item.job = std::move(job);
    queue_.push_back(std::move(item));
    cv_.notify_one();
}

void MemNet::send(std::uint32_t from, std::uint32_t to, const std::uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_++;
    Item item;
    item.from = from;
    item.to = to;
    item.bytes.assign(reinterpret_cast<const char*>(data), len);
    queue_.push_back(std::move(item));
    cv_.notify_one();
}

void MemNet::deliver(const Item& item) {
    MemLinks* dest;
    MemLink* link;
    bool made;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = endpoints_.find(item.to);
        if (it == endpoints_.end()) return;
        dest = it->second.get();
        link = dest->link_locked(item.from, &made);
        if (made) link->ready_ = true;  // the peer reached it: the channel works
    }
    if (made) dest->events_->on_link_ready_changed(link);
    dest->events_->on_peer_data(link, reinterpret_cast<const std::uint8_t*>(item.bytes.data()),
                                item.bytes.size());
}

void MemNet::run() {
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        int copies = 1;
        if (!item.job) {
            // Rolls are drawn in a fixed order from the seeded generator, so one seed replays the
            // same faults for the same sequence of sends.
            if (roll(rng_) < faults_.loss) {
                dropped_++;
                continue;
            }
            // Held back: it goes behind the next message waiting, if any.
            if (!queue_.empty() && roll(rng_) < faults_.reorder) {
                reordered_++;
                // The message is reinserted behind the new front item, and it can be held back
                // again when it is reached.
                queue_.insert(queue_.begin() + 1, std::move(item));
                continue;
            }
            if (roll(rng_) < faults_.duplicate) {
                duplicated_++;
                copies = 2;
            }
        }
        busy_ = true;
        // Jobs and deliveries run unlocked, so events can send, post or call link_to without
        // deadlocking on mu_.
        lock.unlock();
        if (item.job) {
            item.job();
        } else {
            for (int i = 0; i < copies; i++) deliver(item);
        }
        lock.lock();
        busy_ = false;
    }
}

}  // namespace p2p_test
