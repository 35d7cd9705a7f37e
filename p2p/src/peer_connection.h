// One fetch record's conversation with one holder, over the transport's link
// to that peer (shared by every record that talks to the peer; the connection
// counts itself as one of the link's users while it lives).
//
// The pending list holds the pieces asked of this peer and not answered yet,
// oldest (by last send) first. Each piece waits P2P_REQUEST_WAIT_MS for its
// answer; the check timer, every P2P_CHECK_MS while the link is ready, sends
// the overdue ones again, without limit.
//
// The window is how many requests may be pending at once. It starts at 1 and
// follows the average time an answer took (from the piece's last send):
//
//     window = average wait in ms / 10 + 1, at most 32, and 6 when below 3
//
// so 15 ms gives 6, 100 ms gives 11 and 500 ms gives 32: a peer far away keeps
// more requests on the way, a near one 6.
#pragma once

#include <cstdint>
#include <list>

#include "peer_link.h"
#include "timer_queue.h"

namespace p2p {

constexpr std::uint64_t P2P_REQUEST_WAIT_MS = 5000;  // a piece's wait for its answer
constexpr std::uint64_t P2P_CHECK_MS = 5000;         // the check timer's period
constexpr int P2P_WINDOW_MAX = 32;
constexpr int P2P_WINDOW_FLOOR = 3;  // a computed window below this ...
constexpr int P2P_WINDOW_FAST = 6;   // ... becomes this

// The window for an average answer time of `average_wait_ms`.
int p2p_window_for(std::uint64_t average_wait_ms);

struct PendingPiece {
    std::uint64_t begin;
    std::uint64_t length;
    std::uint64_t deadline;  // when it is due to be sent again
    std::uint64_t sent_at;   // its last send
};

class PeerConnection {
  public:
    PeerConnection(PeerLink* link, std::uint64_t serial)
        : link(link), peer(link->peer_id()), serial(serial) {}

    PeerLink* link;
    const std::uint32_t peer;
    // Tells this connection from an earlier one to the same peer, for jobs
    // posted before it was closed.
    const std::uint64_t serial;

    bool ready = false;  // the link's readiness as last seen
    bool active = true;  // the record may still have pieces for it
    int window = 1;
    std::list<PendingPiece> pending;
    std::uint64_t sent = 0;  // pieces asked (first sends)
    std::uint64_t answered = 0;
    std::uint64_t total_wait = 0;  // ms, over the answered pieces
    TimerQueue::Id check = 0;      // the check timer's job (0: none)

    // Takes the pending piece at `begin` out of the list; false when none is.
    bool take_pending(std::uint64_t begin, PendingPiece* out);

    // Counts an answer that waited `wait_ms` and sets the window by the rule.
    void count_answer(std::uint64_t wait_ms);
};

}  // namespace p2p
