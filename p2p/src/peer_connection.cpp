/*
 * Turns a fetch connection's answers into its request window and its early-resend waits, and keeps
 * its pending list. count_answer updates the counts and the window. next_resend takes the earliest
 * due time over the pending pieces. take_pending removes an answered piece, and overtake hands
 * back the earlier pieces now seen lost.
 */
#include "peer_connection.h"

#include <algorithm>

namespace p2p {

int p2p_window_for(std::uint64_t average_wait_ms) {
    // 15 ms gives 2, which is below the floor, so the window is 6; 500 ms gives 51, capped at 32.
    std::uint64_t w = std::min<std::uint64_t>(average_wait_ms / 10 + 1, P2P_WINDOW_MAX);
    return w < P2P_WINDOW_FLOOR ? P2P_WINDOW_FAST : static_cast<int>(w);
}

int p2p_window_for_loss(int window, std::uint64_t sends, std::uint64_t answers) {
    if (answers == 0 || sends <= answers) return window;
    // This is the ceiling of window × sends / answers: a window of 6 with 9 sends and 6 answers
    // gives 59 / 6 = 9.
    const std::uint64_t w = (static_cast<std::uint64_t>(window) * sends + answers - 1) / answers;
    return static_cast<int>(std::min<std::uint64_t>(w, P2P_WINDOW_MAX));
}

int p2p_resend_steady(std::uint64_t sends, std::uint64_t answers) {
    if (sends <= answers) return P2P_RESEND_STEADY;
    // The chance that a send goes unanswered, to the power of the run,
    // against 1 in P2P_RESEND_RUN_ODDS.
    const double lost = static_cast<double>(sends - answers) / static_cast<double>(sends);
    double run = 1.0;
    // At a loss of 1/3, (1/3)^6 × 1000 ≈ 1.4 and (1/3)^7 × 1000 ≈ 0.46, so the result is 7.
    for (int n = 1; n <= P2P_RESEND_STEADY_MAX; n++) {
        run *= lost;
        if (n >= P2P_RESEND_STEADY && run * P2P_RESEND_RUN_ODDS <= 1.0) return n;
    }
    return P2P_RESEND_STEADY_MAX;
}

std::uint64_t p2p_resend_wait(bool measured, std::uint64_t average_wait_ms, int waited_out,
                              int steady) {
    std::uint64_t wait =
        measured ? std::max(average_wait_ms * 2, P2P_RESEND_MIN_MS) : P2P_RESEND_FIRST_MS;
    if (!measured) steady = 0;
    // A measured 20 ms average starts at 40 ms; with steady 3 and waited_out 5 it doubles twice,
    // to 160. Unmeasured, 1000 doubles from the first resend and is capped at 5000.
    for (int i = steady; i < waited_out && wait < P2P_REQUEST_WAIT_MS; i++) wait *= 2;
    return std::min(wait, P2P_REQUEST_WAIT_MS);
}

std::uint64_t PeerConnection::next_resend() const {
    std::uint64_t next = 0;
    for (const PendingPiece& p : pending) {
        const std::uint64_t due = p.sent_at + resend_wait(p.waited_out);
        if (next == 0 || due < next) next = due;
    }
    return next;
}

bool PeerConnection::take_pending(std::uint64_t begin, PendingPiece* out) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->begin != begin) continue;
        *out = *it;
        pending.erase(it);
        return true;
    }
    return false;
}

void PeerConnection::count_answer(std::uint64_t wait_ms) {
    answered++;
    total_wait += wait_ms;
    if (answered >= P2P_MEASURE_SPAN) {
        // The pending requests have no outcome yet: they stay counted whole.
        const std::uint64_t open = sends - sends_settled();
        answered /= 2;
        total_wait /= 2;
        // Only the settled sends are halved, so the pending ones stay counted whole.
        sends = sends_settled() / 2 + open;
    }
    window = p2p_window_for_loss(p2p_window_for(total_wait / answered), sends_settled(), answered);
}

std::vector<PendingPiece> PeerConnection::overtake(std::uint64_t order) {
    // The list runs in the order of the last sends.
    std::vector<PendingPiece> lost;
    // The loop stops at the first piece last sent at or after `order`, because the list is kept in
    // order of last send.
    for (auto it = pending.begin(); it != pending.end() && it->order < order;) {
        if (++it->overtaken >= P2P_OVERTAKES) {
            lost.push_back(*it);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return lost;
}

}  // namespace p2p
