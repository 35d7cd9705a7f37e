/*
 * Fetches byte ranges of a resource from the peers that hold it, and serves ranges to other peers.
 * The session's calls and the server's query answer fill one FetchRecord per rid. connect gives
 * each holder a PeerConnection. start, fill and request_piece take pieces from the record's queue
 * and send them as requests. Answers come back through on_peer_data, on_answer and answered, which
 * ask for the next piece and close the connection once nothing is pending. Timer jobs (tick,
 * removal, reconnect) find their record and connection again by rid, peer and serial under the
 * session lock, so a job that outlives its connection does nothing.
 */
#include "range_transfer.h"

#include <algorithm>
#include <string>

#include "p2p_clock.h"
#include "p2p_debug.h"
#include "platform/clock.h"

namespace p2p {

// serve puts the whole handler result into one answer message, so the buffer can be no larger than
// a message carries.
static_assert(P2P_HANDLER_BUF_SIZE <= P2P_PEER_DATA_MAX,
              "an answer must hold the handler's buffer");
// send_request narrows a piece length to std::uint16_t, which loses nothing only while pieces stay
// within P2P_PIECE_MAX.
static_assert(P2P_PIECE_MAX <= 0xffff, "a request's length has 16 bits");

namespace {

// Matches the %lu conversions of the p2p_debug calls.
unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// The lock and the timer queue are held by reference and must outlive this object; the callbacks
// are kept as a const copy.
RangeTransfer::RangeTransfer(std::mutex& session_lock, TimerQueue& timers,
                             const P2P_SESSION_CALLBACKS& callbacks)
    : lock_(session_lock), timers_(timers), callbacks_(callbacks) {}

FetchRecord* RangeTransfer::find(std::uint64_t rid) {
    auto it = fetches_.find(rid);
    // Null means the rid has no record, for example after the delayed removal has erased it.
    return it == fetches_.end() ? nullptr : it->second.get();
}

const FetchRecord* RangeTransfer::fetch(std::uint64_t rid) const {
    auto it = fetches_.find(rid);
    return it == fetches_.end() ? nullptr : it->second.get();
}

std::vector<std::uint32_t> RangeTransfer::peers_of(std::uint64_t rid) const {
    const FetchRecord* rec = fetch(rid);
    // Returns a copy; an unknown rid gives an empty list.
    return rec != nullptr ? rec->peers() : std::vector<std::uint32_t>{};
}

void RangeTransfer::deliver_failure(const P2P_DATA_DELIVERY& d) {
    // The failure call has null data, which tells it apart from the end call in on_answer (empty
    // but non-null data).
    if (callbacks_.on_data_received != nullptr) callbacks_.on_data_received(nullptr, &d);
}

// --- The session's entry points ---

void RangeTransfer::open_fetch(const P2P_DATA_REQUEST& req) {
    // emplace leaves an existing record for the same rid untouched and discards the new one.
    fetches_.emplace(req.rid, std::make_unique<FetchRecord>(req));
}

int RangeTransfer::hand(const P2P_DATA_REQUEST& req) {
    FetchRecord* rec = find(req.rid);
    // With no record at all this returns -1 without a failure call.
    if (rec == nullptr) return -1;
    if (rec->peers().empty()) {
        deliver_failure({req.rid, req.offset, req.length});
        return -1;
    }
    // A record still working on an earlier range refuses the new one.
    if (!rec->empty()) return -2;
    // A stopped record may have its removal pending; without this cancel, the range queued next
    // would be erased P2P_REMOVAL_MS later.
    cancel_removal(*rec);
    rec->queue(req);
    p2p_debug("add new rang %lu, size = %lu", ul(req.offset), ul(req.length));
    connect_holders(*rec);
    return 0;
}

void RangeTransfer::clear(std::uint64_t rid) {
    if (FetchRecord* rec = find(rid)) clear_record(*rec);
}

void RangeTransfer::stop(std::uint64_t rid) {
    FetchRecord* rec = find(rid);
    if (rec == nullptr) return;
    clear_record(*rec);
    post_removal(*rec);
}

// --- Holders and connections ---

void RangeTransfer::on_query_answer(const P2P_QUERY_ANSWER& answer) {
    FetchRecord* rec = find(answer.rid);
    if (rec == nullptr) return;
    // A non-zero status fails the fetch but keeps the record and any holders it already had.
    if (answer.status != 0) {
        deliver_failure(rec->failure());
        return;
    }
    // Holders arrive ordered by distance (see server_channel.cpp), so the nearest are connected
    // first.
    for (const P2P_PEER& p : answer.peers) {
        p2p_debug("Get user id = %lu", ul(p.id));
        rec->add_peer(p.id);
        // connect returns without adding a connection when there is no transport, so this check
        // stays correct then.
        if (rec->connections.size() < P2P_FETCH_CONNECTIONS && rec->connections.count(p.id) == 0)
            connect(*rec, p.id);
    }
    // Only this client holds it: no peer will ever answer.
    if (rec->peers().empty()) deliver_failure(rec->failure());
}

PeerConnection* RangeTransfer::connect(FetchRecord& rec, std::uint32_t peer) {
    // Without a transport nothing connects; the record keeps its holders and queue.
    if (links_ == nullptr) return nullptr;
    PeerLink* link = links_->link_to(peer);
    // Each connection counts as one user of the link. close with release true balances it, and
    // on_link_closed skips the release.
    link->add_user();
    // The serial tells this connection apart from an earlier, closed one to the same peer when a
    // timer job runs.
    auto conn = std::make_unique<PeerConnection>(link, next_serial_++);
    auto measured = rec.measures.find(peer);
    // A measure saved by close for this peer carries over to the new connection.
    if (measured != rec.measures.end()) conn->resume(measured->second);
    PeerConnection* c = conn.get();
    // This replaces any connection already kept for the peer, so callers check connections.count
    // first.
    rec.connections[peer] = std::move(conn);
    start(rec, *c);
    return c;
}

// Wakes the record's connections and connects its next holders, up to the
// limit, while it has ranges queued.
void RangeTransfer::connect_holders(FetchRecord& rec) {
    // wake sets active again on connections that stopped when take_piece found nothing.
    for (auto& [peer, conn] : rec.connections) wake(rec, *conn);
    if (links_ == nullptr) return;
    for (std::uint32_t peer : rec.peers()) {
        // The limit counts all of the record's connections, including those woken above.
        if (rec.queued().empty() || rec.connections.size() >= P2P_FETCH_CONNECTIONS) break;
        if (rec.connections.count(peer) != 0) continue;
        p2p_debug("add new Connection %lu   s id = %lu", ul(peer), ul(rec.rid()));
        connect(rec, peer);
    }
}

void RangeTransfer::start(FetchRecord& rec, PeerConnection& conn) {
    bool ready = conn.link->ready();
    // Only a change of readiness acts. When a link stops being ready, no tick is cancelled: tick
    // re-posts itself only while the link is ready, so the chain ends by itself.
    if (ready == conn.ready) return;
    conn.ready = ready;
    if (!ready) return;  // the tick ends itself
    conn.next_check = p2p_now_ms() + P2P_CHECK_MS;
    // The link's own round trip is the first measure only while the connection has no answers of
    // its own.
    if (conn.answered == 0) conn.link_measured = conn.link->round_trip(&conn.link_round_trip);
    // Pieces still pending after a link flap are left for the tick to resend, not asked again
    // here.
    if (conn.pending.empty()) fill(rec, conn);
    post_tick(rec, conn);
}

// A connection of a record that has new work: it may ask again.
void RangeTransfer::wake(FetchRecord& rec, PeerConnection& conn) {
    conn.active = true;
    if (conn.ready && conn.pending.empty()) fill(rec, conn);
}

// As many requests as the window allows: one on a new connection, more on
// one that goes on from an earlier connection's window.
void RangeTransfer::fill(FetchRecord& rec, PeerConnection& conn) {
    // The loop sends at least once. request_piece clears active when the queue yields no piece,
    // which ends the loop.
    do {
        request_piece(rec, conn);
    } while (conn.active && conn.pending.size() < static_cast<std::size_t>(conn.window) &&
             !rec.queued().empty());
}

void RangeTransfer::request_piece(FetchRecord& rec, PeerConnection& conn) {
    if (!conn.active) return;
    FetchRange piece;
    // take_piece is given the peer so that forget can later match the answer to this holder.
    if (!rec.take_piece(conn.peer, &piece)) {
        // An inactive connection sends nothing more until wake sets it active again.
        conn.active = false;
        p2p_debug("get rang item error");
        return;
    }
    // Zero-initialised, so waited_out starts at 0 and the first wait is the shortest.
    PendingPiece p{};
    p.begin = piece.begin;
    p.length = piece.length;
    conn.sent++;
    stats_.requests++;
    send_pending(rec, conn, p, p2p_now_ms());
}

void RangeTransfer::send_request(FetchRecord& rec, PeerConnection& conn, const PendingPiece& p) {
    // The 16-bit cast is lossless because of the static_assert above.
    std::string msg =
        p2p_peer_request_encode(rec.rid(), p.begin, static_cast<std::uint16_t>(p.length));
    // A send that fails is sent again by the tick.
    conn.link->send_data(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
}

void RangeTransfer::resend(FetchRecord& rec, PeerConnection& conn, PendingPiece p,
                           std::uint64_t now) {
    // waited_out is kept as passed, so a piece resent by tick waits longer next time.
    stats_.resends++;
    send_pending(rec, conn, p, now);
}

void RangeTransfer::send_pending(FetchRecord& rec, PeerConnection& conn, PendingPiece p,
                                 std::uint64_t now) {
    p.sent_at = now;
    p.sent_us = platform::monotonic_us();
    // The order rises with each send, including resends. overtake uses it to find pieces sent
    // before an answered one.
    p.order = conn.next_order++;
    p.overtaken = 0;
    conn.sends++;
    conn.pending.push_back(p);
    send_request(rec, conn, p);
    // The tick is due when this piece's wait ends, unless it is due sooner.
    const std::uint64_t due = now + conn.resend_wait(p.waited_out);
    // This posts sooner only when a tick is already scheduled. With no tick (the link is not
    // ready), none is started here. For example, a tick due at now+500 and a wait of 200 repost
    // the tick for now+200.
    if (conn.tick != 0 && conn.tick_at > due) post_tick(rec, conn, due, now);
}

void RangeTransfer::post_for(FetchRecord& rec, PeerConnection& conn,
                             TimerQueue::Id PeerConnection::*slot, std::uint64_t delay_ms,
                             void (RangeTransfer::*job)(FetchRecord&, PeerConnection&)) {
    // Cancelling the old job keeps at most one job per slot.
    if (conn.*slot != 0) timers_.cancel(conn.*slot);
    const std::uint64_t rid = rec.rid();
    const std::uint32_t peer = conn.peer;
    const std::uint64_t serial = conn.serial;
    // Ids are captured instead of pointers because the record or connection may be freed before
    // the job runs.
    conn.*slot = timers_.post(delay_ms, [this, rid, peer, serial, slot, job] {
        std::lock_guard<std::mutex> lock(lock_);
        FetchRecord* r = find(rid);
        if (r == nullptr) return;
        auto it = r->connections.find(peer);
        // A serial mismatch means the peer was reconnected after this job was posted.
        if (it == r->connections.end() || it->second->serial != serial) return;
        (*it->second).*slot = 0;
        (this->*job)(*r, *it->second);
    });
}

void RangeTransfer::post_tick(FetchRecord& rec, PeerConnection& conn) {
    const std::uint64_t now = p2p_now_ms();
    const std::uint64_t resend = conn.next_resend();
    // A next_resend of 0 is taken as "nothing pending", leaving only the check.
    const std::uint64_t at = resend != 0 ? std::min(resend, conn.next_check) : conn.next_check;
    post_tick(rec, conn, at, now);
}

void RangeTransfer::post_tick(FetchRecord& rec, PeerConnection& conn, std::uint64_t at,
                              std::uint64_t now) {
    // The delay is never shorter than P2P_RESEND_TICK_MS. A target already past, or closer than
    // that, gets exactly P2P_RESEND_TICK_MS, and the comparison avoids subtracting past zero.
    const std::uint64_t delay = at > now + P2P_RESEND_TICK_MS ? at - now : P2P_RESEND_TICK_MS;
    conn.tick_at = now + delay;
    post_for(rec, conn, &PeerConnection::tick, delay, &RangeTransfer::tick);
}

// Pieces that have waited out their resend wait go again (peer_connection.h).
// The resend wait never passes a piece's deadline, so the check timer's
// resends are among these; the tick keeps the check's period for its line.
void RangeTransfer::tick(FetchRecord& rec, PeerConnection& conn) {
    const std::uint64_t now = p2p_now_ms();
    // next_check moves forward only once reached, so the check line appears once per P2P_CHECK_MS.
    if (now >= conn.next_check) {
        p2p_debug("check event");
        conn.next_check = now + P2P_CHECK_MS;
    }
    std::vector<PendingPiece> due;
    // Due pieces are taken out first, because resend appends to pending and would otherwise be met
    // again by this loop.
    for (auto p = conn.pending.begin(); p != conn.pending.end();) {
        if (now - p->sent_at >= conn.resend_wait(p->waited_out)) {
            due.push_back(*p);
            p = conn.pending.erase(p);
        } else {
            ++p;
        }
    }
    for (PendingPiece& p : due) {
        // Counting the wait lengthens resend_wait for the piece's next round.
        p.waited_out++;
        stats_.waited_resends++;
        resend(rec, conn, p, now);
    }
    // A tick that finds the link not ready posts nothing, which ends the chain.
    if (conn.link->ready()) post_tick(rec, conn);
}

void RangeTransfer::requeue_pending(FetchRecord& rec, PeerConnection& conn) {
    // Back to the front in their order of begin, so the queue stays ascending.
    std::vector<FetchRange> back;
    for (const PendingPiece& p : conn.pending) {
        FetchPiece piece;
        // Only pieces the record still assigns to this peer go back.
        if (rec.forget(p.begin, conn.peer, &piece)) back.push_back({piece.begin, piece.length});
    }
    // Sorting by descending begin and pushing each to the front leaves the queue ascending: begins
    // 300, 100, 200 sort to 300, 200, 100 and end as 100, 200, 300.
    std::sort(back.begin(), back.end(),
              [](const FetchRange& a, const FetchRange& b) { return a.begin > b.begin; });
    for (const FetchRange& r : back) rec.requeue_front(r);
    // Cleared so the forget loop in close finds nothing to drop.
    conn.pending.clear();
}

void RangeTransfer::close(FetchRecord& rec, PeerConnection& conn, bool release) {
    p2p_debug("delete p2pconnection %lu", ul(conn.peer));
    // The measure is saved only from a connection that had answers, for connect to reuse.
    if (conn.answered > 0) rec.measures[conn.peer] = conn.measure();
    // Pieces still pending are dropped from the record, not queued again; callers that want them
    // back call requeue_pending first.
    for (const PendingPiece& p : conn.pending) rec.forget(p.begin, conn.peer);
    conn.pending.clear();
    if (conn.tick != 0) timers_.cancel(conn.tick);
    // The link pointer is read first because erase frees conn.
    PeerLink* link = conn.link;
    rec.connections.erase(conn.peer);  // frees conn
    if (release) link->release_user();
}

// --- Records ---

void RangeTransfer::clear_record(FetchRecord& rec) {
    rec.clear();
    while (!rec.connections.empty()) close(rec, *rec.connections.begin()->second, true);
}

void RangeTransfer::post_removal(FetchRecord& rec) {
    cancel_removal(rec);
    const std::uint64_t rid = rec.rid();
    // The token identifies this removal; cancel_removal and later posts change it.
    const std::uint64_t token = ++rec.removal_token;
    rec.removal = timers_.post(P2P_REMOVAL_MS, [this, rid, token] {
        std::lock_guard<std::mutex> lock(lock_);
        FetchRecord* r = find(rid);
        // Both checks reject a job that had already started, waiting for the lock, when
        // cancel_removal ran.
        if (r == nullptr || r->removal_token != token || r->removal == 0) return;
        p2p_debug("delete getres id = %lu", ul(rid));
        clear_record(*r);
        fetches_.erase(rid);
    });
}

void RangeTransfer::cancel_removal(FetchRecord& rec) {
    if (rec.removal == 0) return;
    timers_.cancel(rec.removal);
    rec.removal = 0;
    rec.removal_token++;  // a job already started finds a different token
}

// Connects the record's holders again from the timer thread, away from the
// transport's own handling of the link that went away.
void RangeTransfer::post_reconnect(std::uint64_t rid) {
    // The id is not kept, so the job cannot be cancelled; it looks the record up again when it
    // runs.
    timers_.post(0, [this, rid] {
        std::lock_guard<std::mutex> lock(lock_);
        if (FetchRecord* rec = find(rid)) connect_holders(*rec);
    });
}

// --- The transport's events ---

void RangeTransfer::on_link_ready_changed(PeerLink* link) {
    for (auto& [rid, rec] : fetches_) {
        auto it = rec->connections.find(link->peer_id());
        // The link pointer is compared too, so a different link to the same peer id is left alone.
        if (it != rec->connections.end() && it->second->link == link) start(*rec, *it->second);
    }
}

void RangeTransfer::on_link_closed(PeerLink* link) {
    for (auto& [rid, rec] : fetches_) {
        auto it = rec->connections.find(link->peer_id());
        if (it == rec->connections.end() || it->second->link != link) continue;
        // Requeueing before close keeps the pending pieces; close alone would drop them.
        requeue_pending(*rec, *it->second);
        close(*rec, *it->second, false);  // the link is going: no release
        // The reconnect runs later on the timer thread, away from the transport's handling of this
        // link.
        if (!rec->queued().empty()) post_reconnect(rid);
    }
}

void RangeTransfer::on_peer_data(PeerLink* link, const std::uint8_t* data, std::size_t len) {
    P2P_PEER_MESSAGE m;
    // Malformed data is counted and dropped; no peer is penalised.
    if (p2p_peer_message_decode(data, len, &m) != 0) {
        stats_.malformed++;
        p2p_debug("bad peer data message from %lu, %zu bytes", ul(link->peer_id()), len);
        return;
    }
    // Any kind other than a request is handled as an answer.
    if (m.kind == P2P_PEER_REQUEST)
        serve(link, m);
    else
        on_answer(link, m);
}

// --- Answers to this side's requests ---

void RangeTransfer::on_answer(PeerLink* link, const P2P_PEER_MESSAGE& m) {
    FetchRecord* rec = find(m.rid);
    // Answers for a record already removed are ignored.
    if (rec == nullptr) return;
    if (m.status != P2P_PEER_STATUS_OK || m.data.empty()) {
        stats_.refusals++;
        drop_peer(*rec, link->peer_id());
        return;
    }
    FetchPiece piece;
    // A piece is answered only by the holder it was asked of: any peer with a
    // ready link could otherwise fill the offsets asked of another.
    if (!rec->forget(m.begin, link->peer_id(), &piece)) {
        stats_.ignored++;
        return;
    }
    // A shorter answer requeues its rest, and a longer one is cut. For a 1000-byte piece, 600
    // bytes requeue {begin+600, 400}; 1200 bytes deliver 1000.
    std::uint64_t n = std::min<std::uint64_t>(m.data.size(), piece.length);
    if (n < piece.length) rec->requeue_front({piece.begin + n, piece.length - n});
    // Read after the rest is requeued and before answered asks for more, so it is true only for
    // the fetch's last bytes.
    const bool empty = rec->empty();
    auto it = rec->connections.find(piece.peer);
    if (it != rec->connections.end()) answered(*rec, *it->second, piece.begin);

    stats_.pieces++;
    stats_.bytes += n;
    P2P_DATA_DELIVERY d{rec->rid(), piece.begin, n};
    std::int64_t taken = 0;
    if (callbacks_.on_data_received != nullptr)
        taken = callbacks_.on_data_received(m.data.data(), &d);
    // The fetch ends when nothing is left or the handler took 0 or less. Only the first case gets
    // the end call below.
    if (!empty && taken > 0) return;

    p2p_debug("Delay delete connection %lu  isEmpty = %s  savelen = %d  begin = %lu, size=%lu",
              ul(rec->rid()), empty ? "true" : "false", static_cast<int>(taken), ul(d.begin),
              ul(d.length));
    clear_record(*rec);
    post_removal(*rec);
    if (empty && callbacks_.on_data_received != nullptr) {
        // rec is still valid here because post_removal only schedules the erase.
        P2P_DATA_DELIVERY end{rec->rid(), 0, 0};
        callbacks_.on_data_received("", &end);
    }
}

void RangeTransfer::answered(FetchRecord& rec, PeerConnection& conn, std::uint64_t begin) {
    PendingPiece p;
    if (!conn.take_pending(begin, &p)) {
        p2p_debug("error, can't found dst rang");
        return;
    }
    stats_.round_trips++;
    stats_.round_trip_us += platform::monotonic_us() - p.sent_us;
    std::uint64_t now = p2p_now_ms();
    // Pieces asked before this one and still unanswered were lost.
    for (const PendingPiece& lost : conn.overtake(p.order)) resend(rec, conn, lost, now);
    if (!rec.queued().empty()) request_piece(rec, conn);
    // A same-millisecond answer counts as a round trip of 0.
    conn.count_answer(now > p.sent_at ? now - p.sent_at : 0);
    stats_.window = static_cast<std::uint64_t>(conn.window);
    // After the immediate next request, one more goes while under the window, so pending can grow
    // by one per answer.
    if (conn.pending.size() < static_cast<std::size_t>(conn.window) && !rec.queued().empty())
        request_piece(rec, conn);
    // A connection with nothing left to ask closes, releasing its link.
    if (conn.pending.empty()) {
        p2p_debug("DelP2PConnection %lu", ul(conn.peer));
        close(rec, conn, true);
    }
}

void RangeTransfer::drop_peer(FetchRecord& rec, std::uint32_t peer) {
    // The holder is removed first so that connect_holders below cannot reconnect it.
    rec.remove_peer(peer);
    auto it = rec.connections.find(peer);
    if (it != rec.connections.end()) {
        p2p_debug("DelP2PConnection %lu", ul(peer));
        requeue_pending(rec, *it->second);
        close(rec, *it->second, true);
    }
    if (rec.empty()) return;  // nothing asked: the next request reports a lack of holders
    if (rec.peers().empty()) {
        deliver_failure(rec.failure());
        clear_record(rec);
        post_removal(rec);
        return;
    }
    connect_holders(rec);
}

// --- Serving other peers ---

void RangeTransfer::serve(PeerLink* link, const P2P_PEER_MESSAGE& m) {
    P2P_DATA_REQUEST req{m.rid, m.begin, m.length};
    int got = 0;
    // The handler is never asked for more than its buffer holds.
    if (m.length <= serve_buf_.size() && callbacks_.on_data_request != nullptr)
        got = callbacks_.on_data_request(&req, serve_buf_.data(),
                                         static_cast<int>(serve_buf_.size()));
    std::string answer;
    // A result of 0 or less, or one longer than asked (600 for a 500-byte request), is refused.
    if (got > 0 && static_cast<std::uint64_t>(got) <= m.length) {
        p2p_debug("serve rc %lu to %lu, begin = %lu, size = %d", ul(m.rid), ul(link->peer_id()),
                  ul(m.begin), got);
        stats_.served++;
        stats_.served_bytes += static_cast<std::uint64_t>(got);
        answer = p2p_peer_response_encode(
            m.rid, m.begin, std::string_view(serve_buf_.data(), static_cast<std::size_t>(got)));
    } else {
        p2p_debug("response error %lu, size = %lu", ul(m.begin), static_cast<unsigned long>(got));
        stats_.served_refusals++;
        // The refusal carries only the rid; the asker handles it in drop_peer.
        answer = p2p_peer_refusal_encode(m.rid);
    }
    link->send_data(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
}

}  // namespace p2p
