// One fetch record's conversation with one holder, over the transport's link
// to that peer (shared by every record that talks to the peer; the connection
// counts itself as one of the link's users while it lives).
//
// The pending list holds the pieces asked of this peer and not answered yet,
// oldest (by last send) first. Each piece waits P2P_REQUEST_WAIT_MS for its
// answer and is then sent again, without limit. The tick that looks at the
// waits also writes the check's "check event" line every P2P_CHECK_MS while
// the link is ready.
//
// The window is how many requests may be pending at once. It starts at 1 and
// follows the average time an answer took (from the piece's last send):
//
//     window = average wait in ms / 10 + 1, at most 32, and 6 when below 3
//
// so 15 ms gives 6, 100 ms gives 11 and 500 ms gives 32: a peer far away keeps
// more requests on the way, a near one 6.
//
// The window counts answers on the way, not requests: on a path that loses
// datagrams every request is sent sends/answers times on average, so the
// connection keeps that many times the window pending (rounded up, at most
// P2P_WINDOW_MAX, which the serving side is known to take). Loss here is
// taken as random, not as a sign of a full path: a window of 6 on a path that
// loses half of its round trips has all of its requests lost together every
// 60 or so sends, and then nothing moves until the resend wait ends. The
// counts behind the window (answers, their waits, sends) are halved once
// P2P_MEASURE_SPAN answers have been counted, so the window follows what the
// path does now rather than what it did at the start.
//
// A lost request would hold its place in the window until its deadline
// passes, 5 seconds later; on a network that loses a few
// percent of its datagrams every place soon holds a lost one and the
// connection all but stops. So a pending piece is also sent again as soon as
// the connection sees it lost, with the same request (the wire does not
// change) and a new 5-second deadline:
// - when P2P_OVERTAKES pieces asked after it have been answered: answers come
//   back in the order asked unless one of them was lost;
// - when it has waited p2p_resend_wait() without an answer (the last pieces
//   of a range have no later ones to overtake them, and a window whose every
//   request was lost gets no answer at all): twice the average wait, at
//   least P2P_RESEND_MIN_MS (P2P_RESEND_FIRST_MS while no answer has been
//   measured). On a measured path the wait stays the same for the first
//   p2p_resend_steady() such resends of a piece (a path that loses a third
//   of its datagrams loses a request or its answer half the time, and every
//   doubling would cost more than the loss), then doubles with each up to
//   P2P_REQUEST_WAIT_MS, so a dead path is not flooded; without a measure
//   it doubles from the first. The steady resends are as many as it takes
//   for a run of that many losses in a row to be rarer than 1 in
//   P2P_RESEND_RUN_ODDS on the connection's measured loss (at least
//   P2P_RESEND_STEADY, at most P2P_RESEND_STEADY_MAX): at the end of a range
//   the last piece asked has no later answer to show it lost, and a wait
//   that doubled after three losses would stand for hundreds of ms a few
//   times in every file on such a path. The tick that looks
//   at the waits runs when the earliest of them ends, not on a fixed period,
//   so the few milliseconds of a near peer are kept.
//
// A connection that has no answer of its own yet (and none carried over, see
// below) waits as if its answers took the round trip the link's own checks
// measured, when the link has one: its first requests are the ones a lossy
// path most needs to see again soon, and a wait of a second that doubles
// from the first loss held the first piece back for seconds.
//
// The store asks for a file's zones one after the other, clearing the record
// in between, so every zone has new connections. A connection to a holder
// that the record has talked to before goes on from where the last one to
// it stopped: with its window (as many requests go out at once as it
// allowed) and its counts of answers and waits, so that neither the window
// nor the resend wait starts over at every zone.
// An answer that comes after all is taken if the piece is still in flight and
// ignored otherwise, as any duplicate: a datagram that was only late costs
// one request and one answer more.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "peer_link.h"
#include "timer_queue.h"

namespace p2p {

constexpr std::uint64_t P2P_REQUEST_WAIT_MS = 5000;  // a piece's wait for its answer
constexpr std::uint64_t P2P_CHECK_MS = 5000;         // the check's period
constexpr int P2P_WINDOW_MAX = 32;
constexpr int P2P_WINDOW_FLOOR = 3;  // a computed window below this ...
constexpr int P2P_WINDOW_FAST = 6;   // ... becomes this
constexpr int P2P_OVERTAKES = 1;     // later answers that show a piece lost
constexpr std::uint64_t P2P_RESEND_MIN_MS = 10;
constexpr std::uint64_t P2P_RESEND_FIRST_MS = 1000;
constexpr int P2P_RESEND_STEADY = 3;  // resends at the measured wait before it doubles, at least
constexpr int P2P_RESEND_STEADY_MAX = 12;
constexpr int P2P_RESEND_RUN_ODDS = 1000;
constexpr std::uint64_t P2P_RESEND_TICK_MS = 1;   // the least delay of the tick
constexpr std::uint64_t P2P_MEASURE_SPAN = 4096;  // answers counted before the counts halve

// The window for an average answer time of `average_wait_ms`.
int p2p_window_for(std::uint64_t average_wait_ms);

// The window of `window` answers on the way for a connection that has sent
// `sends` requests (first sends and again) for `answers` answers.
int p2p_window_for_loss(int window, std::uint64_t sends, std::uint64_t answers);

// How long a piece waits for its answer before it is sent again early, after
// `waited_out` such resends of it, on a connection whose answers took
// `average_wait_ms` (`measured` false: none has been answered yet).
// `steady`: the resends at the same wait on a measured path.
std::uint64_t p2p_resend_wait(bool measured, std::uint64_t average_wait_ms, int waited_out,
                              int steady = P2P_RESEND_STEADY);

// The steady resends for a connection that has sent `sends` requests (first
// sends and again) for `answers` answers.
int p2p_resend_steady(std::uint64_t sends, std::uint64_t answers);

// What a closed connection measured, for the record's next one to the same
// holder.
struct PeerMeasure {
    int window = 1;
    std::uint64_t answered = 0;
    std::uint64_t total_wait = 0;  // ms
    std::uint64_t sends = 0;
};

struct PendingPiece {
    std::uint64_t begin;
    std::uint64_t length;
    std::uint64_t sent_at;  // its last send; due again P2P_REQUEST_WAIT_MS after it
    std::uint64_t sent_us;  // the same on the system's microsecond clock (statistics)
    std::uint64_t order;    // of its last send among the connection's sends
    int overtaken;          // answers to later sends since its last send
    int waited_out;         // resends after p2p_resend_wait()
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
    std::uint64_t sent = 0;   // pieces asked (first sends)
    std::uint64_t sends = 0;  // requests sent (first sends and again), pending ones too
    std::uint64_t answered = 0;
    std::uint64_t total_wait = 0;       // ms, over the answered pieces
    std::uint64_t next_order = 0;       // of the next send
    TimerQueue::Id tick = 0;            // the job that looks at the waits (0: none)
    std::uint64_t tick_at = 0;          // when it runs
    std::uint64_t next_check = 0;       // when the tick next writes "check event"
    bool link_measured = false;         // the link's round trip stands in for answers
    std::uint64_t link_round_trip = 0;  // ms

    std::uint64_t resend_wait(int waited_out) const {
        if (answered == 0) return p2p_resend_wait(link_measured, link_round_trip, waited_out);
        return p2p_resend_wait(true, total_wait / answered, waited_out,
                               p2p_resend_steady(sends_settled(), answered));
    }
    // When the earliest pending piece has waited out its resend wait (0:
    // nothing pending).
    std::uint64_t next_resend() const;

    // Goes on from what an earlier connection to the same peer measured.
    void resume(const PeerMeasure& m) {
        window = m.window;
        answered = m.answered;
        total_wait = m.total_wait;
        sends = m.sends;
    }
    // The requests still pending have no outcome yet: they count as neither
    // answered nor lost.
    PeerMeasure measure() const { return {window, answered, total_wait, sends_settled()}; }
    std::uint64_t sends_settled() const {
        return sends > pending.size() ? sends - pending.size() : 0;
    }

    // Takes the pending piece at `begin` out of the list; false when none is.
    bool take_pending(std::uint64_t begin, PendingPiece* out);

    // Counts an answer that waited `wait_ms` and sets the window by the rules.
    void count_answer(std::uint64_t wait_ms);

    // The answer to the pending piece sent as `order` came: each piece sent
    // before it is overtaken once more. The pieces that are now seen lost
    // leave the list (oldest first) for the caller to send again.
    std::vector<PendingPiece> overtake(std::uint64_t order);
};

}  // namespace p2p
