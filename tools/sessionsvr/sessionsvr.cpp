/*
 * Runs a UDP session service for the P2P wire format and, optionally, a STUN responder. run polls
 * the session socket every 200 ms and passes each datagram to handle with a monotonic timestamp.
 * After every wait it calls sweep and resend. STUN datagrams are served on a thread of their own
 * through handle_stun, which uses only stun_ and report_. handle acknowledges commands, acts once
 * per sender and sequence number, and keeps clients_. Replies that need an acknowledgement go
 * through send_reliable into unanswered_, keyed by client id and sequence, where an ACK erases
 * them and resend retries them. Forgetting a client by logout or sweep also drops its pending
 * resends.
 */
#include "sessionsvr.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "p2p_wire.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "stun_message.h"

namespace {

// When a sender's set grows past this size it is cleared, which bounds memory but lets an old
// number be acted on once more.
constexpr std::size_t kSeenPerSender = 4096;  // sequence numbers kept per sender
// 4 << 20 is 4 MiB.
constexpr int kReceiveBuffer = 4 << 20;       // bytes the session socket may queue

// Places the address above the 16-bit port: ip 0x01020304 with port 443 gives 0x0102030401bb.
std::uint64_t addr_key(const platform::UdpAddr& a) {
    return static_cast<std::uint64_t>(a.ip) << 16 | a.port;
}

// Writes the header into w and returns everything written so far. Callers that append a body
// ignore the result and read w.bytes() afterwards.
std::string header_bytes(std::uint32_t id, std::uint16_t type, std::uint16_t seq, std::uint16_t ack,
                         P2pWriter& w) {
    P2P_HEADER h;
    h.client_id = id;
    h.type = type;
    h.seq = seq;
    h.ack = ack;
    w.header(h);
    return w.bytes();
}

}  // namespace

int SessionServer::open(const platform::UdpAddr& addr, std::uint16_t stun_port) {
    if (sock_.open() != 0 || sock_.bind(addr) != 0) return -1;
    // Many clients announce at once; a deep queue spares them resends.
    platform::sock_set_buffers(sock_.fd(), kReceiveBuffer, 0);
    // The STUN socket shares the session address but uses its own port. With 0 it stays closed,
    // and run starts no STUN thread.
    if (stun_port != 0) {
        platform::UdpAddr s = addr;
        s.port = stun_port;
        if (stun_.open() != 0 || stun_.bind(s) != 0) return -1;
    }
    return 0;
}

void SessionServer::run(const std::function<bool()>& stop) {
    std::thread stun_thread;
    if (stun_.valid()) {
        // The thread captures stop by reference, so stop is called from both threads.
        stun_thread = std::thread([&] {
            std::string buf(2048, '\0');
            while (!stop()) {
                // The 200 ms wait bounds how long the thread takes to notice stop.
                if (stun_.wait_readable(200) <= 0) continue;
                platform::UdpAddr from;
                long n = stun_.recv(buf.data(), buf.size(), &from);
                if (n >= 0) handle_stun(buf.substr(0, static_cast<std::size_t>(n)), from);
            }
        });
    }
    std::string buf(P2P_DGRAM_MAX + 64, '\0');
    while (!stop()) {
        // sweep and resend run after every wait, with or without a datagram, so when idle a resend
        // fires at most about 200 ms late.
        if (sock_.wait_readable(200) > 0) {
            platform::UdpAddr from;
            long n = sock_.recv(buf.data(), buf.size(), &from);
            if (n >= 0)
                handle(buf.substr(0, static_cast<std::size_t>(n)), from, platform::monotonic_ms());
        }
        sweep(platform::monotonic_ms());
        resend(platform::monotonic_ms());
    }
    if (stun_thread.joinable()) stun_thread.join();
}

void SessionServer::send(const std::string& bytes, const platform::UdpAddr& to) {
    sock_.send_to(bytes.data(), bytes.size(), to);
}

void SessionServer::send_reliable(std::uint32_t id, std::uint16_t seq, const std::string& bytes,
                                  const platform::UdpAddr& to, std::uint64_t now_ms) {
    send(bytes, to);
    // When full, the entry with the lowest (id, seq) key is erased.
    if (unanswered_.size() >= SESSIONSVR_UNANSWERED_MAX) unanswered_.erase(unanswered_.begin());
    // The first send already counts as one. A repeated (id, seq) overwrites the earlier entry.
    unanswered_[{id, seq}] = Unanswered{bytes, to, 1, now_ms + SESSIONSVR_RESEND_MS};
}

void SessionServer::forget_unanswered(std::uint32_t id) {
    // Covers every sequence number 0 to 0xffff of that client.
    unanswered_.erase(unanswered_.lower_bound({id, 0}), unanswered_.upper_bound({id, 0xffff}));
}

// An entry that is not yet due is kept. One already sent SESSIONSVR_SENDS times is dropped with a
// give-up report, and any other is sent again. With 1000 ms and 6 sends, copies go out at t,
// t+1000 and so on up to t+5000, and the give-up comes at t+6000.
void SessionServer::resend(std::uint64_t now_ms) {
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
        Unanswered& u = it->second;
        if (u.deadline > now_ms) {
            ++it;
        } else if (u.sends >= SESSIONSVR_SENDS) {
            report_("give-up to=" + std::to_string(it->first.first) +
                    " seq=" + std::to_string(it->first.second));
            it = unanswered_.erase(it);
        } else {
            u.sends++;
            u.deadline = now_ms + SESSIONSVR_RESEND_MS;
            send(u.bytes, u.to);
            report_("resend to=" + std::to_string(it->first.first) +
                    " seq=" + std::to_string(it->first.second));
            ++it;
        }
    }
}

std::uint16_t SessionServer::next_seq(std::uint32_t id) {
    // Each client's numbers start at random, as a real server's would, so a
    // restarted server does not repeat the numbers of its last run.
    auto [it, fresh] = seqs_.emplace(id, 0);
    // Only a client's first number is random; after that numbers count up.
    if (fresh) it->second = static_cast<std::uint16_t>(platform::random_u32());
    std::uint16_t& s = it->second;
    // Zero is skipped: 0xffff steps to 0 and then to 1. ACKs carry seq 0 and replies carry ack 0,
    // so a reliable number is never 0.
    if (++s == 0) ++s;
    return s;
}

std::uint32_t SessionServer::assign_id() {
    while (clients_.count(next_id_) != 0 || next_id_ == 0) next_id_++;
    return next_id_++;
}

bool SessionServer::duplicate(const platform::UdpAddr& from, std::uint16_t seq) {
    // Keyed by the sender's address, not its client id.
    std::set<std::uint16_t>& seen = seen_[addr_key(from)];
    if (!seen.insert(seq).second) return true;
    if (seen.size() > kSeenPerSender) seen.clear();  // a client that wrapped starts afresh
    return false;
}

void SessionServer::handle(const std::string& data, const platform::UdpAddr& from,
                           std::uint64_t now_ms) {
    const std::string who = platform::udp_addr_text(from);
    P2pReader r(data.data(), data.size());
    P2P_HEADER h;
    // A datagram too short for a header is reported and gets no reply.
    if (p2p_header_read(r, &h) != 0) {
        report_("short from=" + who + " bytes=" + std::to_string(data.size()));
        return;
    }
    char head[160];
    std::snprintf(head, sizeof(head), "from=%s id=%u cmd=%u sub=%u seq=%u ack=%u", who.c_str(),
                  h.client_id, h.cmd(), h.subtype(), h.seq, h.ack);
    // An ACK erases the resend entry named by its ack field and is itself neither acknowledged nor
    // checked for repeats.
    if (h.cmd() == P2P_CMD_ACK) {
        unanswered_.erase({h.client_id, h.ack});
        report_(std::string("ack ") + head);
        return;
    }
    // Keep-alives skip acknowledgement and the duplicate check. Taking the new address means later
    // relays reach the client where it is now.
    if (h.type == P2P_CMD_KEEPALIVE) {
        auto it = clients_.find(h.client_id);
        if (it == clients_.end()) {
            report_(std::string("keepalive-unknown ") + head);
            return;
        }
        it->second.last_seen_ms = now_ms;
        it->second.addr = from;
        P2pWriter w;
        std::string reply =
            header_bytes(h.client_id, P2P_CMD_KEEPALIVE, next_seq(h.client_id), 0, w);
        send(reply, from);
        report_(std::string("keepalive ") + head);
        return;
    }

    {
        // The ACK goes out before the duplicate check, so a resent datagram whose ACK was lost is
        // acknowledged again while its effect is applied once.
        P2pWriter w;
        send(header_bytes(h.client_id, P2P_CMD_ACK, 0, h.seq, w), from);
    }
    if (duplicate(from, h.seq)) {
        report_(std::string("duplicate ") + head);
        return;
    }

    if (h.cmd() == P2P_CMD_LOGIN) {
        // An asked id of 0 gets a fresh one. Any other id is taken as is, and an existing entry
        // keeps its resources.
        std::uint32_t asked = r.u32();
        std::uint32_t id = asked != 0 ? asked : assign_id();
        SESSIONSVR_CLIENT& c = clients_[id];
        c.id = id;
        c.addr = from;
        c.last_seen_ms = now_ms;
        P2pWriter w;
        std::uint16_t seq = next_seq(id);
        // The body carries the sender's IP and port as the server sees them, then a 16-bit state
        // of 0.
        header_bytes(id, p2p_type(P2P_CMD_LOGIN, 0), seq, 0, w);
        w.u32(from.ip);
        w.u16(from.port);
        w.u16(0);
        send_reliable(id, seq, w.bytes(), from, now_ms);
        report_(std::string("login ") + head + " asked=" + std::to_string(asked) +
                " given=" + std::to_string(id));
        return;
    }
    if (h.cmd() == P2P_CMD_LOGOUT) {
        clients_.erase(h.client_id);
        forget_unanswered(h.client_id);
        report_(std::string("logout ") + head);
        return;
    }
    // Other commands are acknowledged but change nothing.
    if (h.cmd() != P2P_CMD_MESSAGE) {
        report_(std::string("ignored ") + head);
        return;
    }
    auto it = clients_.find(h.client_id);
    if (it == clients_.end()) {
        report_(std::string("unknown-client ") + head);
        return;
    }
    SESSIONSVR_CLIENT& c = it->second;
    // Any message from a known client refreshes it for sweep.
    c.last_seen_ms = now_ms;
    switch (h.subtype()) {
        case P2P_MSG_RC_ADD:
        case P2P_MSG_RC_REMOVE: {
            std::uint64_t rid = r.raw64();
            bool add = h.subtype() == P2P_MSG_RC_ADD;
            if (add)
                c.resources.insert(rid);
            else
                c.resources.erase(rid);
            report_(std::string(add ? "add " : "remove ") + head + " rid=" + std::to_string(rid));
            break;
        }
        case P2P_MSG_RC_QUERY: {
            std::uint64_t rid = r.raw64();
            P2pWriter w;
            std::uint16_t seq = next_seq(c.id);
            header_bytes(c.id, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RC_QUERY), seq, 0, w);
            // Holders are counted first because the status precedes the list: 0 when there are
            // holders, 1 when there are none. Two holders give status 0, rid, two (id, ip) pairs,
            // and then the u32 0 terminator. The asking client counts if it holds rid.
            int holders = 0;
            for (const auto& [id, other] : clients_)
                if (other.resources.count(rid) != 0) holders++;
            w.u16(holders > 0 ? 0 : 1);
            w.raw64(rid);
            for (const auto& [id, other] : clients_) {
                if (other.resources.count(rid) == 0) continue;
                w.u32(id);
                w.u32(other.addr.ip);
            }
            w.u32(0);
            // The answer goes to the datagram's sender, not to c.addr.
            send_reliable(c.id, seq, w.bytes(), from, now_ms);
            report_(std::string("query ") + head + " rid=" + std::to_string(rid) +
                    " holders=" + std::to_string(holders));
            break;
        }
        case P2P_MSG_RELAY: {
            // The blob is forwarded to the peer's last known address under the peer's own
            // sequence, so the peer must acknowledge it. The sender's id comes first in the body.
            std::uint32_t peer = r.u32();
            std::string blob = r.blob();
            auto to = clients_.find(peer);
            if (to == clients_.end()) {
                report_(std::string("relay-unknown ") + head + " to=" + std::to_string(peer));
                break;
            }
            P2pWriter w;
            std::uint16_t seq = next_seq(peer);
            header_bytes(peer, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY), seq, 0, w);
            w.u32(c.id);
            w.blob(blob);
            send_reliable(peer, seq, w.bytes(), to->second.addr, now_ms);
            report_(std::string("relay ") + head + " to=" + std::to_string(peer) +
                    " bytes=" + std::to_string(blob.size()));
            break;
        }
        default:
            report_(std::string("ignored ") + head);
    }
}

void SessionServer::sweep(std::uint64_t now_ms) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        // last_seen_ms is set by login, keep-alive and messages from a known client.
        if (now_ms - it->second.last_seen_ms > SESSIONSVR_FORGET_MS) {
            report_("forget id=" + std::to_string(it->first));
            forget_unanswered(it->first);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionServer::handle_stun(const std::string& data, const platform::UdpAddr& from) {
    const std::string who = platform::udp_addr_text(from);
    p2p::STUN_MESSAGE m;
    // Anything that fails to parse, or is not a binding request, is reported and dropped without
    // an answer.
    if (p2p::stun_read(data.data(), data.size(), &m) != 0 || m.type != p2p::STUN_BINDING_REQUEST) {
        report_("stun-dropped from=" + who + " bytes=" + std::to_string(data.size()));
        return;
    }
    // The response is built from the request and the sender's address and port.
    const std::string bytes = p2p::stun_binding_response(m, from);
    stun_.send_to(bytes.data(), bytes.size(), from);
    report_("stun-binding from=" + who);
}
