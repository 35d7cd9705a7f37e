/*
 * Keeps one resource's fetch bookkeeping: its holders, a queue of ranges and a map of pieces in
 * flight. Work enters through queue. take_piece cuts pieces off the front range and records each
 * under its begin offset with its holder. forget takes a piece out when it is answered or
 * abandoned, and requeue_front puts unfinished work back at the head.
 */
#include "fetch_record.h"

#include <algorithm>

#include "p2p_debug.h"

namespace p2p {

// The first request also becomes last_, so failure() always has a request to report.
FetchRecord::FetchRecord(const P2P_DATA_REQUEST& first) : rid_(first.rid), last_(first) {
    queue(first);
}

bool FetchRecord::add_peer(std::uint32_t id) {
    if (std::find(peers_.begin(), peers_.end(), id) != peers_.end()) return false;
    peers_.push_back(id);
    return true;
}

bool FetchRecord::remove_peer(std::uint32_t id) {
    auto it = std::find(peers_.begin(), peers_.end(), id);
    if (it == peers_.end()) return false;
    peers_.erase(it);
    return true;
}

void FetchRecord::queue(const P2P_DATA_REQUEST& req) {
    last_ = req;
    // A zero-length request still becomes last_, but it queues nothing.
    if (req.length > 0) queued_.push_back({req.offset, req.length});
}

void FetchRecord::requeue_front(const FetchRange& range) {
    if (range.length > 0) queued_.push_front(range);
}

bool FetchRecord::take_piece(std::uint32_t peer, FetchRange* piece) {
    if (queued_.empty()) return false;
    FetchRange& front = queued_.front();
    // For a front range of 2500 bytes at 0, the first call yields 0+1000 and leaves 1000+1500.
    // Later calls yield 1000+1000 and then 2000+500, which pops the range.
    if (front.length <= P2P_PIECE_MAX) {
        *piece = front;
        queued_.pop_front();
    } else {
        *piece = {front.begin, P2P_PIECE_MAX};
        front.begin += P2P_PIECE_MAX;
        front.length -= P2P_PIECE_MAX;
    }
    // Keyed by begin, so the map holds one entry per offset.
    in_flight_[piece->begin] = {piece->begin, piece->length, peer};
    return true;
}

bool FetchRecord::forget(std::uint64_t begin, std::uint32_t peer, FetchPiece* piece) {
    auto it = in_flight_.find(begin);
    // The holder must match, so an answer from a peer that was not asked for this piece leaves it
    // in flight.
    if (it == in_flight_.end() || it->second.peer != peer) return false;
    if (piece != nullptr) *piece = it->second;
    in_flight_.erase(it);
    return true;
}

void FetchRecord::clear() {
    for (const FetchRange& r : queued_)
        p2p_debug("delete willgetrangs begin =%lu", static_cast<unsigned long>(r.begin));
    // Queued ranges are cleared first and then the pieces in flight; a debug line is logged for
    // each one.
    queued_.clear();
    for (const auto& [begin, piece] : in_flight_)
        p2p_debug("delete rangs map begin =%lu", static_cast<unsigned long>(begin));
    in_flight_.clear();
}

P2P_DATA_DELIVERY FetchRecord::failure() const { return {rid_, last_.offset, last_.length}; }

}  // namespace p2p
