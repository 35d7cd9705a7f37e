// Range transfer between peers: fetching byte ranges of a resource from the
// peers that hold it, and serving the ranges other peers ask of this machine.
//
// It sits between the session's entry points, the server's answer about who
// holds a resource, and the peer transport (peer_link.h), which gives one link
// per remote peer and says when a link is ready. Requests and answers travel
// as peer data messages (p2p_wire.h).
//
// Fetching, per resource (one FetchRecord in the fetch table):
// - The first request opens the record with its range; the session then asks
//   the server for the holders. The answer (nearest address first) gives the
//   record its peers and a connection to each of the first
//   P2P_FETCH_CONNECTIONS; a connection starts when its link is ready.
// - A started connection asks for one piece (at most P2P_PIECE_MAX bytes of
//   the front queued range); each answer asks for the next at once, then one
//   more while fewer than the window are pending (peer_connection.h). While
//   the link is ready a tick sends again the pieces that waited too long
//   (which takes in the 5-second check, whose "check event" line it writes
//   every P2P_CHECK_MS); pieces seen lost go again sooner
//   (peer_connection.h).
// - Each answered piece goes to the data-received handler with its begin and
//   its length. Only the holder a piece was asked of answers it: an answer
//   from any other peer, or for an offset not in flight, is ignored. After
//   the last piece of the range the handler gets one more call with empty
//   data and a delivery of begin 0 and length 0: the range is complete. A
//   handler that takes nothing (0 or less) ends the fetch.
// - A peer that answers status 1 is dropped from the record; when the last
//   holder is gone the handler gets the failure call (no data, the request).
// - A fetch that ends (complete, abandoned, failed, or stopped by the session)
//   clears the record and removes it P2P_REMOVAL_MS later, unless a new
//   request for the resource comes first.
//
// Beyond the bare rules, so that no byte is silently lost and no fetch stalls:
// - the pieces pending on a connection that closes while its record still
//   wants them (its peer refused, its link went away) go back to the front of
//   the queue, and the record's other connections pick them up;
// - a piece answered with fewer bytes than asked has its rest queued again; a
//   longer answer is cut to the piece; an empty status-0 answer counts as a
//   refusal (it would otherwise read as "complete");
// - a record whose holders dropped below the connection limit connects to the
//   next holders while it has ranges queued;
// - an answer from the server that leaves the record without any holder
//   (only this client holds the resource) fails the fetch at once, as a
//   non-zero status does.
//
// Serving: a request (from any peer) goes to the data-request handler with a
// P2P_HANDLER_BUF_SIZE buffer. A request for more than the buffer holds is
// refused (status 1) without calling the handler; a handler result of 0 or
// less, or more than asked, is refused too ("response error ...").
//
// Without a transport (set_links not called, or null) no connection is ever
// made: records keep their holders and ranges, and fetches wait.
//
// Threads and locks: every member is called with the session lock held (the
// lock the constructor is given); the timer jobs it posts take that lock
// themselves. The handlers are called with the lock held, so they must not
// call back into the session. Calls into the transport (link_to, add_user,
// release_user, send_data) are made under the session lock, which the
// transport's lock follows in the lock order (peer_link.h).
//
// Lifetime: the timer queue must be stopped before the transfer is destroyed.
// Destroying the transfer frees its records without calling the transport:
// the transport ends with the session.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fetch_record.h"
#include "p2p_session.h"
#include "p2p_wire.h"
#include "peer_link.h"
#include "timer_queue.h"

namespace p2p {

constexpr std::uint64_t P2P_REMOVAL_MS = 3000;  // delayed removal of an ended fetch

class RangeTransfer {
  public:
    RangeTransfer(std::mutex& session_lock, TimerQueue& timers,
                  const P2P_SESSION_CALLBACKS& callbacks);
    RangeTransfer(const RangeTransfer&) = delete;
    RangeTransfer& operator=(const RangeTransfer&) = delete;

    // The transport; null leaves fetches waiting (see above).
    void set_links(PeerLinks* links) { links_ = links; }

    // --- From the session's entry points ---
    bool has_fetch(std::uint64_t rid) const { return fetches_.count(rid) != 0; }
    // Opens the record of a first request; the caller asks the server next.
    void open_fetch(const P2P_DATA_REQUEST& req);
    // A later request for a resource with a record: -1 without a known holder
    // (the failure call has been made), -2 while pieces are queued or in
    // flight, 0 when the range is queued and connections are started.
    int hand(const P2P_DATA_REQUEST& req);
    // Drops the record's queued and in-flight ranges and closes its
    // connections; the record stays with its holders.
    void clear(std::uint64_t rid);
    // As clear, then removes the record P2P_REMOVAL_MS later.
    void stop(std::uint64_t rid);

    // --- From the server channel ---
    void on_query_answer(const P2P_QUERY_ANSWER& answer);

    // --- From the transport (PeerLinkEvents, forwarded by the session) ---
    void on_link_ready_changed(PeerLink* link);
    void on_peer_data(PeerLink* link, const std::uint8_t* data, std::size_t len);
    void on_link_closed(PeerLink* link);

    // --- What it knows, for tests, benchmarks and status ---
    std::vector<std::uint32_t> peers_of(std::uint64_t rid) const;
    const FetchRecord* fetch(std::uint64_t rid) const;
    P2P_TRANSFER_STATS stats() const { return stats_; }

  private:
    FetchRecord* find(std::uint64_t rid);
    void deliver_failure(const P2P_DATA_DELIVERY& d);

    // Connections.
    PeerConnection* connect(FetchRecord& rec, std::uint32_t peer);
    void connect_holders(FetchRecord& rec);
    void start(FetchRecord& rec, PeerConnection& conn);
    void wake(FetchRecord& rec, PeerConnection& conn);
    void fill(FetchRecord& rec, PeerConnection& conn);
    void request_piece(FetchRecord& rec, PeerConnection& conn);
    void send_request(FetchRecord& rec, PeerConnection& conn, const PendingPiece& p);
    void resend(FetchRecord& rec, PeerConnection& conn, PendingPiece p, std::uint64_t now);
    // Stamps `p` as sent `now`, puts it last in the pending list and sends it.
    void send_pending(FetchRecord& rec, PeerConnection& conn, PendingPiece p, std::uint64_t now);
    // Posts `job`, due in `delay_ms`, as the connection's job in `slot`; it
    // runs (under the lock) only if the connection is still there then.
    void post_for(FetchRecord& rec, PeerConnection& conn, TimerQueue::Id PeerConnection::*slot,
                  std::uint64_t delay_ms,
                  void (RangeTransfer::*job)(FetchRecord&, PeerConnection&));
    // Posts the tick for when the next piece's wait ends or the next check
    // is due, whichever is first.
    void post_tick(FetchRecord& rec, PeerConnection& conn);
    void post_tick(FetchRecord& rec, PeerConnection& conn, std::uint64_t at, std::uint64_t now);
    void tick(FetchRecord& rec, PeerConnection& conn);
    void requeue_pending(FetchRecord& rec, PeerConnection& conn);
    void close(FetchRecord& rec, PeerConnection& conn, bool release);

    // Records.
    void clear_record(FetchRecord& rec);
    void post_removal(FetchRecord& rec);
    void cancel_removal(FetchRecord& rec);
    void post_reconnect(std::uint64_t rid);

    // Peer data.
    void on_answer(PeerLink* link, const P2P_PEER_MESSAGE& m);
    void drop_peer(FetchRecord& rec, std::uint32_t peer);
    void answered(FetchRecord& rec, PeerConnection& conn, std::uint64_t begin);
    void serve(PeerLink* link, const P2P_PEER_MESSAGE& m);

    std::mutex& lock_;
    TimerQueue& timers_;
    const P2P_SESSION_CALLBACKS callbacks_;
    PeerLinks* links_ = nullptr;
    std::map<std::uint64_t, std::unique_ptr<FetchRecord>> fetches_;
    std::uint64_t next_serial_ = 1;
    P2P_TRANSFER_STATS stats_{};
    std::array<char, P2P_HANDLER_BUF_SIZE> serve_buf_{};
};

}  // namespace p2p
