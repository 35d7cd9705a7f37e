/*
 * Runs one peer channel. It opens UDP ports on the local networks and, when a STUN server is set,
 * a STUN port. It sends this side's candidates to the peer through the relay, pairs every port
 * with every remote candidate, and checks the pairs with STUN binding requests that carry both
 * sides' credentials. on_datagram hands data messages to the host, sends STUN requests to
 * answer_check and sends answers to on_answer. tick drives the STUN binding, each pair's state
 * rules and pings, the choice of the best pair, candidate resends and closing. send_data,
 * round_trip, add_user and release_user take the host's mutex themselves.
 */
#include "peer_channel.h"

#include <algorithm>
#include <cstdlib>

#include "p2p_debug.h"
#include "p2p_wire.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace p2p {

// A check's username is the peer's username followed by this side's P2P_CREDENTIAL_SIZE
// characters. The longest username accepted from a peer plus ours must therefore fit one STUN
// text.
static_assert(P2P_CREDENTIAL_MAX + P2P_CREDENTIAL_SIZE <= STUN_TEXT_MAX,
              "a check's username holds both sides' usernames");

namespace {

std::string credential() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[P2P_CREDENTIAL_SIZE];
    if (platform::random_fill(raw, sizeof(raw)) != 0) std::abort();
    std::string out;
    // Each random byte is mapped by remainder onto the 36 letters and digits. When the random
    // source fails, the process aborts instead of going on without a credential.
    for (unsigned char b : raw) out.push_back(alphabet[b % (sizeof(alphabet) - 1)]);
    return out;
}

// Only address and port are compared, because a candidate is matched by where it is reached.
bool same_addr(const platform::UdpAddr& a, const platform::UdpAddr& b) {
    return a.ip == b.ip && a.port == b.port;
}

}  // namespace

std::string CandidatePair::text() const {
    return platform::udp_addr_text(port->address) + "(" + port->kind_name() + ")->" +
           platform::udp_addr_text(remote.addr);
}

// Each session draws its own username and password. Its local candidates carry them, and incoming
// checks must match them.
P2PSession::P2PSession(ChannelHost& host, std::uint32_t peer, std::uint32_t local_generation)
    : host_(host),
      peer_(peer),
      local_generation_(local_generation),
      username_(credential()),
      password_(credential()),
      created_(host.now()) {}

P2PSession::~P2PSession() { close(); }

int P2PSession::send_data(const std::uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(host_.mutex());
    // Sends only on the best pair, and only while ready. A short or failed send returns -1, but
    // last_used_ is still updated.
    if (closing_ || best_ == nullptr || !ready_) return -1;
    long n = best_->port->sock.send_to(data, len, best_->remote.addr);
    last_used_ = host_.now();
    return n == static_cast<long>(len) ? 0 : -1;
}

bool P2PSession::round_trip(std::uint64_t* ms) const {
    std::lock_guard<std::mutex> lock(host_.mutex());
    if (closing_ || best_ == nullptr || !best_->state.rtt_known()) return false;
    *ms = best_->state.rtt();
    return true;
}

void P2PSession::add_user() {
    std::lock_guard<std::mutex> lock(host_.mutex());
    users_++;
    had_users_ = true;
}

void P2PSession::release_user() {
    std::lock_guard<std::mutex> lock(host_.mutex());
    if (users_ <= 0) return;  // a release without its add: nothing to give back
    // The last one leaves it lingering (see Closing in the header).
    if (--users_ == 0) last_used_ = host_.now();
}

void P2PSession::accept_generation(std::uint32_t g) {
    has_remote_generation_ = true;
    remote_generation_ = g;
}

bool P2PSession::is_retired(std::uint32_t g) const {
    return std::find(retired_.begin(), retired_.end(), g) != retired_.end();
}

void P2PSession::start() {
    // A second call, or a call after close, does nothing.
    if (started_ || closing_) return;
    started_ = true;
    // Plain ports open before the STUN port. The first candidate resend is due
    // P2P_CANDIDATE_RESEND_MS after creation.
    for (std::uint32_t ip : host_.local_networks()) open_port(PeerPort::plain, ip);
    if (host_.stun_server() != nullptr) open_port(PeerPort::stun, 0);
    next_announce_ = created_ + P2P_CANDIDATE_RESEND_MS;
    tick();
}

void P2PSession::open_port(PeerPort::Kind kind, std::uint32_t ip) {
    if (!host_.port_allowed()) {
        p2p_debug("P2P Session %lu: no %s port, the descriptors left are kept for the proxy",
                  static_cast<unsigned long>(peer_), kind == PeerPort::plain ? "plain" : "stun");
        return;
    }
    auto port = std::make_unique<PeerPort>();
    port->kind = kind;
    port->preference = kind == PeerPort::plain ? P2P_PREF_PLAIN : P2P_PREF_STUN;
    platform::UdpAddr bind_to{ip, 0};
    // Port 0 lets the system choose, and local_addr then learns the chosen port. On any failure
    // the port is dropped before it is listed or reported to the host.
    if (port->sock.open() != 0 || port->sock.bind(bind_to) != 0 ||
        platform::sock_set_nonblocking(port->sock.fd(), true) != 0 ||
        port->sock.local_addr(&port->address) != 0) {
        p2p_debug("P2P Session %lu: no %s port on %s", static_cast<unsigned long>(peer_),
                  port->kind_name(), platform::ipv4_text(ip).c_str());
        return;
    }
    PeerPort* p = port.get();
    ports_.push_back(std::move(port));
    // The host learns of the port only once it is fully set up, and before any candidate from it
    // is sent.
    host_.port_opened(this, p);
    if (kind == PeerPort::plain) {
        prepare_candidate(p);
    } else {
        // Its candidate waits for the STUN server's answer.
        p->binding.plan(host_.now());
    }
    // Candidates that came before this port get a connection from it too.
    for (const P2P_CANDIDATE& r : remote_) connect(p, r);
}

void P2PSession::prepare_candidate(PeerPort* port) {
    // For a STUN port, this marks the mapped address as known. on_answer then sends a new
    // candidate only when the mapping changes.
    port->address_known = true;
    P2P_CANDIDATE c;
    c.addr = port->address;
    c.preference = port->preference;
    c.username = username_;
    c.password = password_;
    c.generation = local_generation_;
    p2p_debug("prepareaddress is  %s:%s  p = %d", platform::ipv4_text(c.addr.ip).c_str(),
              std::to_string(c.addr.port).c_str(), static_cast<int>(c.preference));
    local_.push_back(c);
    // Each candidate is sent once here. tick() sends it again until the session is ready or
    // P2P_CANDIDATE_RESEND_FOR_MS has passed.
    host_.send_relay(peer_, p2p_candidate_write(c));
}

void P2PSession::add_remote_candidate(const P2P_CANDIDATE& c) {
    p2p_debug("recv remote candidate is %s:%s performance = %d",
              platform::ipv4_text(c.addr.ip).c_str(), std::to_string(c.addr.port).c_str(),
              static_cast<int>(c.preference));
    // Candidates are matched by address and port. An update replaces the known candidate, and the
    // pairs using it keep their state while taking the new credentials and preference.
    for (P2P_CANDIDATE& known : remote_) {
        if (same_addr(known.addr, c.addr)) {
            // Sent again (or learned from a check first): the peer's word wins.
            known = c;
            for (auto& conn : conns_)
                if (same_addr(conn->remote.addr, c.addr)) conn->remote = c;
            return;
        }
    }
    // The cap bounds remote_, and with it conns_, which grows by one pair per port for each
    // candidate.
    if (remote_.size() >= P2P_REMOTE_CANDIDATES_MAX) {
        p2p_debug("P2P Session %lu: candidate dropped, %zu known already",
                  static_cast<unsigned long>(peer_), remote_.size());
        return;
    }
    remote_.push_back(c);
    for (auto& port : ports_) connect(port.get(), c);
}

void P2PSession::connect(PeerPort* port, const P2P_CANDIDATE& remote) {
    // There is at most one pair per port and remote address.
    if (find_connection(port, remote.addr) != nullptr) return;
    conns_.push_back(std::make_unique<CandidatePair>(port, remote, host_.now()));
}

CandidatePair* P2PSession::find_connection(const PeerPort* port, const platform::UdpAddr& remote) {
    for (auto& c : conns_)
        if (c->port == port && same_addr(c->remote.addr, remote)) return c.get();
    return nullptr;
}

void P2PSession::ping(CandidatePair* c, std::uint64_t now) {
    STUN_MESSAGE m;
    m.type = STUN_BINDING_REQUEST;
    stun_new_transaction(&m);
    m.has_username = true;
    // For example, a peer username "abc" and ours "xyz" give "abcxyz". The receiver's username
    // comes first, and that is the prefix answer_check looks for. The password is the peer's
    // alone.
    m.username = c->remote.username + username_;
    m.has_password = true;
    m.password = c->remote.password;
    std::string bytes = stun_write(m);
    c->port->sock.send_to(bytes.data(), bytes.size(), c->remote.addr);
    c->state.ping_sent(now, m.transaction);
    // Pings come fast while a pair is unproven, at P2P_PING_BEST_MS on the best pair, slower on
    // other writable pairs, and at the timed-out rate after a time-out.
    std::uint64_t every = P2P_PING_FAST_MS;
    if (c->state.writable())
        every = c == best_ ? P2P_PING_BEST_MS : P2P_PING_SLOW_MS;
    else if (c->state.write_state() == P2P_WRITE_STATE::timeout)
        every = P2P_PING_TIMEDOUT_MS;
    c->next_ping = now + every;
}

void P2PSession::on_datagram(PeerPort* port, const std::uint8_t* data, std::size_t len,
                             const platform::UdpAddr& from) {
    if (closing_) return;
    std::uint64_t now = host_.now();
    // Data messages are told apart from STUN by their first byte. They are taken only from a known
    // pair, and they also count as reading on it.
    if (len > 0 && data[0] == P2P_PEER_DATA_TYPE) {
        CandidatePair* c = find_connection(port, from);
        if (c == nullptr) {
            p2p_debug("P2P Session %lu: data from %s dropped, no connection",
                      static_cast<unsigned long>(peer_), platform::udp_addr_text(from).c_str());
            return;
        }
        c->state.received(now);
        last_used_ = now;
        host_.peer_data(this, std::string(reinterpret_cast<const char*>(data), len));
        return;
    }
    STUN_MESSAGE m;
    if (stun_read(data, len, &m) != 0) {
        p2p_debug("P2P Session %lu: %zu bytes from %s are no STUN message",
                  static_cast<unsigned long>(peer_), len, platform::udp_addr_text(from).c_str());
        return;
    }
    // Other STUN types are read and ignored.
    if (m.type == STUN_BINDING_REQUEST)
        answer_check(port, m, from);
    else if (m.type == STUN_BINDING_RESPONSE || m.type == STUN_BINDING_ERROR_RESPONSE)
        on_answer(port, m, from);
}

void P2PSession::send_error(PeerPort* port, const STUN_MESSAGE& m, const platform::UdpAddr& to,
                            int code) {
    STUN_MESSAGE e;
    e.type = STUN_BINDING_ERROR_RESPONSE;
    e.transaction = m.transaction;
    e.error_code = code;
    e.reason = stun_reason(code);
    // Only a 420 lists the request's unknown attribute types.
    if (code == STUN_ERROR_UNKNOWN_ATTRIBUTE) e.unknown = m.unknown;
    std::string bytes = stun_write(e);
    port->sock.send_to(bytes.data(), bytes.size(), to);
    p2p_debug("P2P Session %lu: check from %s refused, %d %s", static_cast<unsigned long>(peer_),
              platform::udp_addr_text(to).c_str(), code, e.reason.c_str());
}

void P2PSession::answer_check(PeerPort* port, const STUN_MESSAGE& m,
                              const platform::UdpAddr& from) {
    // Refusals are tried in this order: unknown attributes give 420, no username gives 432, and
    // 401 follows when the username does not start with ours or the password differs.
    if (!m.unknown.empty()) return send_error(port, m, from, STUN_ERROR_UNKNOWN_ATTRIBUTE);
    if (!m.has_username) return send_error(port, m, from, STUN_ERROR_MISSING_USERNAME);
    if (m.username.size() < username_.size() ||
        m.username.compare(0, username_.size(), username_) != 0 || !m.has_password ||
        m.password != password_)
        return send_error(port, m, from, STUN_ERROR_UNAUTHORIZED);
    // A username that is ours alone, with no peer part after it, passes only when some remote
    // candidate has an empty username.
    if (m.username.size() == username_.size() &&
        std::none_of(remote_.begin(), remote_.end(),
                     [](const P2P_CANDIDATE& r) { return r.username.empty(); }))
        return send_error(port, m, from, STUN_ERROR_UNAUTHORIZED);

    // The answer goes out before the pair is looked up, so a check is answered even when no pair
    // is kept for its sender.
    const std::string bytes = stun_binding_response(m, from);
    port->sock.send_to(bytes.data(), bytes.size(), from);

    std::uint64_t now = host_.now();
    CandidatePair* c = find_connection(port, from);
    if (c == nullptr) {
        // The peer reaches this port from an address it never sent (its
        // router mapped it anew): check back to it with the peer's
        // credentials, known from any of its candidates.
        const std::string sender = m.username.substr(username_.size());
        // The sender's part after our username must equal a known candidate's username: "xyzabc"
        // with ours "xyz" looks for "abc". With no match, or at the candidate cap, no pair is
        // made.
        auto known = std::find_if(remote_.begin(), remote_.end(),
                                  [&](const P2P_CANDIDATE& r) { return r.username == sender; });
        if (known == remote_.end() || remote_.size() >= P2P_REMOTE_CANDIDATES_MAX) return;
        P2P_CANDIDATE learned = *known;
        learned.addr = from;
        learned.preference = P2P_PREF_PEER_REFLEXIVE;
        learned.type = "prflx";
        p2p_debug("P2P Session %lu: peer-reflexive address %s", static_cast<unsigned long>(peer_),
                  platform::udp_addr_text(from).c_str());
        remote_.push_back(learned);
        conns_.push_back(std::make_unique<CandidatePair>(port, learned, now));
        c = conns_.back().get();
    }
    c->state.received(now);
    // An unproven pair is checked back on the next tick instead of waiting for its interval.
    if (!c->state.writable()) c->next_ping = now;  // check back at once
}

void P2PSession::on_answer(PeerPort* port, const STUN_MESSAGE& m, const platform::UdpAddr& from) {
    std::uint64_t now = host_.now();
    const platform::UdpAddr* server = host_.stun_server();
    // An answer counts as the STUN server's only when it arrives on a STUN port, for a transaction
    // the binding awaits, and from the server's address. Anything else goes on to the pair checks.
    if (port->kind == PeerPort::stun && port->binding.awaits(m.transaction) && server != nullptr &&
        same_addr(from, *server)) {
        const bool mapped = m.type == STUN_BINDING_RESPONSE && m.has_mapped;
        port->binding.answered(now, mapped);
        // An error, or a response without MAPPED-ADDRESS, still counts as answered for the
        // binding, but it sends no candidate.
        if (mapped && (!port->address_known || !same_addr(port->address, m.mapped))) {
            port->address = m.mapped;
            prepare_candidate(port);
        }
        return;
    }
    // The pair is found by port and pending transaction, and the first match decides. An answer
    // that matches no pair is ignored.
    for (auto& c : conns_) {
        if (c->port != port || !c->state.has_ping(m.transaction)) continue;
        // An answer from elsewhere than the pair's remote address does not
        // prove the pair.
        if (!same_addr(c->remote.addr, from)) return;
        unsigned flags = m.type == STUN_BINDING_RESPONSE
                             ? c->state.answered(now, m.transaction)
                             : c->state.error_answered(now, m.transaction, m.error_code);
        note(c.get(), flags);
        choose_best();
        return;
    }
}

void P2PSession::stun_tick(PeerPort* port, std::uint64_t now) {
    const platform::UdpAddr* server = host_.stun_server();
    if (server == nullptr) return;
    const std::string request = port->binding.poll(now);
    if (!request.empty()) port->sock.send_to(request.data(), request.size(), *server);
}

void P2PSession::note(CandidatePair* c, unsigned flags) {
    const unsigned long peer = static_cast<unsigned long>(peer_);
    if (flags & P2P_CONN_BECAME_WRITABLE)
        p2p_debug("P2P Session %lu: %s writable, rtt %llu ms", peer, c->text().c_str(),
                  static_cast<unsigned long long>(c->state.rtt()));
    if (flags & P2P_CONN_BECAME_UNREADABLE)
        p2p_debug("P2P Session %lu: %s unreadable", peer, c->text().c_str());
    if (flags & P2P_CONN_BECAME_UNRELIABLE)
        p2p_debug("P2P Session %lu: %s unreliable", peer, c->text().c_str());
    if (flags & P2P_CONN_TIMED_OUT)
        p2p_debug("P2P Session %lu: %s timed out", peer, c->text().c_str());
}

void P2PSession::choose_best() {
    // Among writable pairs the highest rank wins, and a tie goes to the lower round-trip time.
    CandidatePair* pick = nullptr;
    for (auto& c : conns_) {
        if (!c->state.writable()) continue;
        if (pick == nullptr || c->rank() > pick->rank() ||
            (c->rank() == pick->rank() && c->state.rtt() < pick->state.rtt()))
            pick = c.get();
    }
    // The current best stays unless another ranks strictly higher.
    if (best_ != nullptr && best_->state.writable() && pick != nullptr &&
        pick->rank() <= best_->rank())
        pick = best_;
    // Because of the rule above, a pair of equal rank with a lower rtt does not displace a best
    // pair that is still writable.
    if (pick != best_) {
        best_ = pick;
        if (pick != nullptr) {
            p2p_debug("SwitchBestConnectionTo to %s  %lu", pick->text().c_str(),
                      static_cast<unsigned long>(peer_));
            // A newly chosen best is pinged no later than P2P_PING_BEST_MS from now, which moves
            // it to the best pair's rate.
            pick->next_ping = std::min(pick->next_ping, host_.now() + P2P_PING_BEST_MS);
        }
    }
    bool ready = best_ != nullptr;
    // The host is told only when readiness flips.
    if (ready != ready_.load()) {
        ready_ = ready;
        host_.ready_changed(this);
    }
}

const char* P2PSession::closing_reason(std::uint64_t now) const {
    // No closing during the first P2P_UNREADABLE_MS, so new pairs have time to receive their first
    // datagram.
    if (now - created_ < P2P_UNREADABLE_MS) return nullptr;
    // With no pairs at all, none_of is true, so a session without pairs also closes once this
    // first interval has passed.
    if (std::none_of(conns_.begin(), conns_.end(),
                     [](const auto& c) { return !c->state.unreadable(); }))
        return users_ > 0 ? "silent, its users connect anew" : "silent, nobody uses it";
    // The linger applies only after at least one user came and all of them left.
    if (users_ == 0 && had_users_ && now - last_used_ >= P2P_LINGER_MS) return "left by its users";
    return nullptr;
}

void P2PSession::tick() {
    if (!started_ || closing_) return;
    std::uint64_t now = host_.now();
    for (auto& port : ports_)
        if (port->kind == PeerPort::stun) stun_tick(port.get(), now);
    for (auto& c : conns_) {
        // update runs before the ping, so a pair that has just timed out is given the timed-out
        // interval.
        note(c.get(), c->state.update(now));
        if (now >= c->next_ping) ping(c.get(), now);
    }
    choose_best();
    // Resends stop once the session is ready, or once P2P_CANDIDATE_RESEND_FOR_MS has passed since
    // creation.
    if (!ready_ && now >= next_announce_ && now - created_ < P2P_CANDIDATE_RESEND_FOR_MS) {
        next_announce_ = now + P2P_CANDIDATE_RESEND_MS;
        for (const P2P_CANDIDATE& c : local_) host_.send_relay(peer_, p2p_candidate_write(c));
    }
    if (const char* why = closing_reason(now)) {
        p2p_debug("P2P Session %lu: closing, %s", static_cast<unsigned long>(peer_), why);
        // The closing itself is left to the host.
        host_.close_channel(this);
    }
}

void P2PSession::close() {
    // Returns early only when the session is already closing and no ports remain, as when the
    // destructor runs after an explicit close.
    if (closing_ && ports_.empty()) return;
    bool was_open = !closing_;
    closing_ = true;
    ready_ = false;
    // best_ is cleared before conns_ frees the pair it points into.
    best_ = nullptr;
    conns_.clear();
    // Each port is reported to the host before it is destroyed.
    for (auto& port : ports_) host_.port_closing(port.get());
    ports_.clear();
    // Logged only for the first close.
    if (was_open) p2p_debug("P2P Session delete %lu", static_cast<unsigned long>(peer_));
}

}  // namespace p2p
