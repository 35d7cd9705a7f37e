#include "peer_connection.h"

#include <algorithm>

namespace p2p {

int p2p_window_for(std::uint64_t average_wait_ms) {
    std::uint64_t w = std::min<std::uint64_t>(average_wait_ms / 10 + 1, P2P_WINDOW_MAX);
    return w < P2P_WINDOW_FLOOR ? P2P_WINDOW_FAST : static_cast<int>(w);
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
    window = p2p_window_for(total_wait / answered);
}

}  // namespace p2p
