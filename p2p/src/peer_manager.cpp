/*
 * Runs the transport on one thread with two locks: other threads only queue work (post_relay under
 * inbox_mu_, link_to under mu_) and then wake that thread through a socket pair. run() waits on a
 * poller that holds the wake socket and every channel port, and handles relay blobs, datagrams,
 * channel starts and ticks under mu_. Channel callbacks made under mu_ (ready_changed, peer_data,
 * close_channel, send_relay) only queue events and outgoing blobs. run() delivers those after
 * releasing mu_. A closed channel is parked in closed_ and is freed only after its on_link_closed
 * call.
 */
#include "peer_manager.h"

#include <algorithm>

#include "acl_msg.h"
#include "p2p_clock.h"
#include "p2p_debug.h"
#include "platform/limits.h"
#include "platform/random.h"

namespace p2p {

namespace {

constexpr std::size_t kReadsPerWake = 64;    // datagrams read from one port in one go
constexpr int kIdleWaitMs = 1000;            // the thread's wait while there is no channel
constexpr std::size_t kDatagramMax = 65536;  // nothing a UDP socket gives is longer
// The window for unasked_made_: a timestamp this old no longer counts against the per-minute
// bound.
constexpr std::uint64_t kMinuteMs = 60000;

}  // namespace

// Without a usable STUN address the manager still runs, and stun_server() returns null.
PeerManager::PeerManager(PEER_MANAGER_CONFIG config, PeerLinkEvents* events)
    : config_(std::move(config)), events_(events) {
    if (events_ == nullptr) acl_msg_fatal("%s(%d): no PeerLinkEvents", __func__, __LINE__);
    // The address must parse as IPv4 and the port must be 1..65535; a port of 0 or 70000 leaves
    // has_stun_ false.
    if (platform::ipv4_parse(config_.stun_ip.c_str(), &stun_.ip) == 0 && config_.stun_port > 0 &&
        config_.stun_port <= 65535) {
        stun_.port = static_cast<std::uint16_t>(config_.stun_port);
        has_stun_ = true;
    } else {
        acl_msg_warn("%s(%d): STUN server \"%s\" is no IPv4 address: no public address", __func__,
                     __LINE__, config_.stun_ip.c_str());
    }
    // A byte written to fds[1] makes the poller return for fds[0]. Both ends are non-blocking, so
    // wake() never blocks and run()'s drain loop ends once the socket is empty.
    int fds[2];
    if (!poller_.valid() || platform::sock_pair(fds) != 0)
        acl_msg_fatal("%s(%d): peer manager cannot wait for datagrams", __func__, __LINE__);
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    platform::sock_set_nonblocking(fds[0], true);
    platform::sock_set_nonblocking(fds[1], true);
    poller_.change(fds[0], 0, platform::POLLER_READ);
    // Started last, once every member it reads is set.
    thread_ = std::thread([this] { run(); });
}

// running_ goes false before the wake, so the woken poller wait sees it and the thread leaves its
// loop. Channels, parked ones included, are then closed and freed without any on_link_closed.
PeerManager::~PeerManager() {
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [peer, ch] : channels_) ch->close();
    channels_.clear();
    closed_.clear();
}

std::uint64_t PeerManager::now() { return p2p_now_ms(); }

std::vector<std::uint32_t> PeerManager::local_networks() {
    std::vector<platform::NetAdapter> adapters;
    int rc =
        config_.adapters ? config_.adapters(&adapters) : platform::net_adapters_list(&adapters);
    if (rc != 0) {
        acl_msg_warn("%s(%d): adapter list unreadable: no local candidates", __func__, __LINE__);
        return {};
    }
    return p2p_local_networks(adapters);
}

const platform::UdpAddr* PeerManager::stun_server() { return has_stun_ ? &stun_ : nullptr; }

// -1 means the count cannot be told, and the port is then allowed; with limit 1024 and 800 open,
// 224 are left, which is not more than 256, so the port is refused.
bool PeerManager::port_allowed() {
    long left = -1;
    if (config_.descriptors_left) {
        left = config_.descriptors_left();
    } else {
        const long limit = platform::open_file_limit();
        const long open = platform::open_file_count();
        if (limit >= 0 && open >= 0) left = limit - open;
    }
    return left < 0 || left > P2P_DESCRIPTOR_RESERVE;
}

// Only queued; run() sends these through config_.send_relay after releasing mu_.
void PeerManager::send_relay(std::uint32_t peer, std::string blob) {
    outbox_.emplace_back(peer, std::move(blob));
}

// Queued in pending_ in call order; run() delivers the batch outside mu_.
void PeerManager::ready_changed(P2PSession* ch) { pending_.push_back({Event::ready, ch, {}}); }

void PeerManager::peer_data(P2PSession* ch, std::string bytes) {
    pending_.push_back({Event::data, ch, std::move(bytes)});
}

// The fd is the key read_port_locked uses to find the owning channel and port.
void PeerManager::port_opened(P2PSession* ch, PeerPort* port) {
    ports_[port->sock.fd()] = {ch, port};
    poller_.change(port->sock.fd(), 0, platform::POLLER_READ);
}

// Read interest is dropped only for a port that was registered.
void PeerManager::port_closing(PeerPort* port) {
    if (ports_.erase(port->sock.fd()) != 0)
        poller_.change(port->sock.fd(), platform::POLLER_READ, 0);
}

// A second call for a channel already closing does nothing. The unique_ptr moves to closed_ so the
// pointer stays valid until on_link_closed. The closed event queues after the events already
// pending for it, so it is delivered last.
void PeerManager::close_channel(P2PSession* ch) {
    if (ch->closing()) return;
    auto it = channels_.find(ch->peer_id());
    if (it == channels_.end() || it->second.get() != ch)
        acl_msg_fatal("%s(%d): channel to %lu is not in the table", __func__, __LINE__,
                      static_cast<unsigned long>(ch->peer_id()));
    closed_.push_back(std::move(it->second));
    channels_.erase(it);
    ch->close();
    pending_.push_back({Event::closed, ch, {}});
    wake();  // a user may have closed it from another thread
}

// Assigning into channels_ would free a channel already there, so callers make one only after
// finding none or closing the old one.
P2PSession* PeerManager::make_channel_locked(std::uint32_t peer, std::uint32_t local_generation) {
    ChannelHost& host = *this;
    auto ch = std::make_unique<P2PSession>(host, peer, local_generation);
    P2PSession* p = ch.get();
    channels_[peer] = std::move(ch);
    return p;
}

// Marking an existing channel as asked also takes a channel made by a peer's candidate out of the
// unasked bounds.
PeerLink* PeerManager::link_to(std::uint32_t peer_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(peer_id);
    if (it != channels_.end()) {
        it->second->mark_asked();
        return it->second.get();
    }
    // A new channel gets a random local generation; run() starts it on the manager's thread.
    P2PSession* ch = make_channel_locked(peer_id, platform::random_u32());
    ch->mark_asked();
    wake();  // the manager's thread opens its ports and sends its candidates
    return ch;
}

void PeerManager::post_relay(std::uint32_t from, std::string blob) {
    {
        std::lock_guard<std::mutex> lock(inbox_mu_);
        inbox_.emplace_back(from, std::move(blob));
    }
    wake();
}

void PeerManager::wake() {
    char b = 1;
    platform::sock_send_nowait(wake_write_.get(), &b, 1);  // full: a wake is pending anyway
}

// Runs on the manager's thread under mu_, for each blob post_relay queued.
void PeerManager::handle_relay_locked(std::uint32_t from, const std::string& blob) {
    const unsigned long peer = static_cast<unsigned long>(from);
    P2P_CANDIDATE c;
    if (p2p_candidate_read(blob.data(), blob.size(), &c) != 0) {
        p2p_debug("relay blob from %lu dropped: no candidate (%zu bytes)", peer, blob.size());
        return;
    }
    // Loopback candidates pass only when the STUN server itself is on loopback.
    const bool loopback_ok = has_stun_ && p2p_is_loopback(stun_.ip);
    if (const char* fault = p2p_candidate_fault(c, loopback_ok)) {
        p2p_debug("candidate %s of %lu refused: %s", platform::udp_addr_text(c.addr).c_str(), peer,
                  fault);
        return;
    }
    auto it = channels_.find(from);
    P2PSession* ch = it != channels_.end() ? it->second.get() : nullptr;
    // A channel that has no remote generation yet takes whatever generation arrives first.
    if (ch != nullptr &&
        (!ch->has_remote_generation() || ch->remote_generation() == c.generation)) {
        ch->accept_generation(c.generation);
        ch->add_remote_candidate(c);
        return;
    }
    // Reached only when the channel has a different remote generation.
    if (ch != nullptr && ch->is_retired(c.generation)) {
        p2p_debug("candidate of %lu dropped: generation %lu came late", peer,
                  static_cast<unsigned long>(c.generation));
        return;
    }
    const bool asked = ch != nullptr && ch->asked();
    // Asked channels bypass both bounds; a refused unasked candidate leaves any existing channel
    // untouched.
    if (!asked && !unasked_room_locked(from, ch != nullptr)) return;
    // Keeping the old local generation lets the peer add the new channel's candidates instead of
    // replacing its own channel.
    std::uint32_t local_generation =
        ch != nullptr ? ch->local_generation() : platform::random_u32();
    // The old channel's remote generation joins the retired list, which is capped at
    // P2P_RETIRED_KEPT: a ninth entry drops the oldest.
    std::vector<std::uint32_t> retired;
    if (ch != nullptr) {
        retired = ch->retired();
        retired.push_back(ch->remote_generation());
        if (retired.size() > P2P_RETIRED_KEPT) retired.erase(retired.begin());
        // Must come before make_channel_locked, which would otherwise overwrite the table entry.
        close_channel(ch);
    }
    P2PSession* fresh = make_channel_locked(from, local_generation);
    if (asked) fresh->mark_asked();
    fresh->set_retired(std::move(retired));
    fresh->accept_generation(c.generation);
    fresh->add_remote_candidate(c);
    fresh->start();
}

// Timestamps at least 60000 ms old are dropped first. With a limit of 8 and 8 left, the candidate
// is refused. A replacement skips the open-channel count because the old channel leaves the table.
// A timestamp is recorded only when the answer is true.
bool PeerManager::unasked_room_locked(std::uint32_t peer, bool replacing) {
    const std::uint64_t t = now();
    while (!unasked_made_.empty() && t - unasked_made_.front() >= kMinuteMs)
        unasked_made_.pop_front();
    if (unasked_made_.size() >= config_.unasked_channels_per_minute) {
        p2p_debug(
            "candidate of %lu dropped: %zu channels this side did not ask for made in the "
            "last minute",
            static_cast<unsigned long>(peer), unasked_made_.size());
        return false;
    }
    if (!replacing) {
        const std::size_t open = static_cast<std::size_t>(
            std::count_if(channels_.begin(), channels_.end(),
                          [](const auto& entry) { return !entry.second->asked(); }));
        if (open >= config_.unasked_channels) {
            p2p_debug("candidate of %lu dropped: %zu channels this side did not ask for are open",
                      static_cast<unsigned long>(peer), open);
            return false;
        }
    }
    unasked_made_.push_back(t);
    return true;
}

// The buffer is allocated once per thread at the largest datagram size.
void PeerManager::read_port_locked(int fd) {
    static thread_local std::string buf(kDatagramMax, '\0');
    // At most 64 datagrams per wake, so one busy port cannot hold up the others.
    for (std::size_t i = 0; i < kReadsPerWake; i++) {
        auto it = ports_.find(fd);  // a datagram may have closed the channel
        if (it == ports_.end()) return;
        platform::UdpAddr from;
        long n = it->second.port->sock.recv(buf.data(), buf.size(), &from);
        // A negative return ends the batch; the poller reports the port again if more is waiting.
        if (n < 0) return;
        it->second.channel->on_datagram(it->second.port,
                                        reinterpret_cast<const std::uint8_t*>(buf.data()),
                                        static_cast<std::size_t>(n), from);
    }
}

// Each round computes a wait, polls, then handles queued work under the locks and delivers events
// without them.
void PeerManager::run() {
    std::vector<platform::PollerReady> ready;
    while (running_) {
        int timeout;
        {
            std::lock_guard<std::mutex> lock(mu_);
            std::uint64_t t = now();
            // Waits until the next tick, capped at P2P_MANAGER_TICK_MS: with next_tick_ 30 ms
            // ahead it waits 30, and an overdue tick gives 0.
            timeout = next_tick_ > t
                          ? static_cast<int>(std::min(next_tick_ - t, P2P_MANAGER_TICK_MS))
                          : 0;
            // Without channels nothing is due: sleep until woken.
            if (channels_.empty()) timeout = kIdleWaitMs;
        }
        poller_.wait(ready, timeout);
        if (!running_) break;

        std::vector<std::pair<std::uint32_t, std::string>> inbox;
        {
            std::lock_guard<std::mutex> lock(inbox_mu_);
            // Taken under inbox_mu_ alone, so post_relay never waits for mu_.
            inbox.swap(inbox_);
        }
        std::vector<Event> events;
        std::vector<std::pair<std::uint32_t, std::string>> outbox;
        {
            std::lock_guard<std::mutex> lock(mu_);
            char drain[64];
            // Drained before the work, so a wake arriving after this point makes the next wait
            // return at once.
            while (platform::sock_recv(wake_read_.get(), drain, sizeof(drain)) > 0) {
            }
            for (const auto& [from, blob] : inbox) handle_relay_locked(from, blob);
            for (const platform::PollerReady& r : ready)
                if (r.fd != wake_read_.get()) read_port_locked(r.fd);

            // A snapshot, because start() and tick() may close channels and erase them from
            // channels_. Closed ones survive in closed_, and closing() skips them.
            std::vector<P2PSession*> all;
            for (auto& [peer, ch] : channels_) all.push_back(ch.get());
            for (P2PSession* ch : all)
                if (!ch->started() && !ch->closing()) ch->start();
            std::uint64_t t = now();
            if (t >= next_tick_) {
                next_tick_ = t + P2P_MANAGER_TICK_MS;
                for (P2PSession* ch : all)
                    if (!ch->closing()) ch->tick();
            }
            events.swap(pending_);
            outbox.swap(outbox_);
        }
        // Relay sends run without mu_, as the config requires.
        for (const auto& [peer, blob] : outbox)
            if (config_.send_relay) config_.send_relay(peer, blob);
        for (const Event& e : events) {
            switch (e.kind) {
                case Event::ready:
                    events_->on_link_ready_changed(e.channel);
                    break;
                case Event::data:
                    events_->on_peer_data(e.channel,
                                          reinterpret_cast<const std::uint8_t*>(e.bytes.data()),
                                          e.bytes.size());
                    break;
                // Once the callback returns, nothing holds the pointer, and the channel is freed
                // under mu_.
                case Event::closed: {
                    events_->on_link_closed(e.channel);
                    std::lock_guard<std::mutex> lock(mu_);
                    auto it = std::find_if(closed_.begin(), closed_.end(),
                                           [&](const auto& c) { return c.get() == e.channel; });
                    if (it != closed_.end()) closed_.erase(it);
                    break;
                }
            }
        }
    }
    p2p_debug("p2p manager thread exit");
}

// A peer with no channel gives the default view, with exists false.
PEER_CHANNEL_VIEW PeerManager::view(std::uint32_t peer_id) {
    std::lock_guard<std::mutex> lock(mu_);
    PEER_CHANNEL_VIEW v;
    auto it = channels_.find(peer_id);
    if (it == channels_.end()) return v;
    const P2PSession& ch = *it->second;
    v.exists = true;
    v.asked = ch.asked();
    v.ready = ch.ready();
    v.users = ch.users();
    v.local_generation = ch.local_generation();
    v.has_remote_generation = ch.has_remote_generation();
    v.remote_generation = ch.remote_generation();
    v.local_candidates = ch.local_candidates();
    v.remote_candidates = ch.remote_candidates();
    v.connections = ch.connections().size();
    v.best = ch.best() != nullptr ? ch.best()->text() : "";
    v.link = it->second.get();
    return v;
}

std::size_t PeerManager::channel_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return channels_.size();
}

std::size_t PeerManager::port_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.size();
}

}  // namespace p2p
