// The fetch record of one resource being fetched from peers: its holders, in
// the order of the server's answer (nearest address first), the ranges still
// to be asked for, the pieces asked for and not answered yet, and one peer
// connection per holder it talks to (at most P2P_FETCH_CONNECTIONS).
//
// A queued range is asked for in pieces of at most P2P_PIECE_MAX bytes, front
// first, so one range of 2,500 bytes goes out as 1,000, 1,000 and 500 bytes at
// rising offsets. A piece stays in the in-flight map, under its begin offset,
// until the answer of the holder it was asked of arrives or its connection
// closes.
//
// The record is plain data under the session lock; range_transfer.h drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "p2p_session.h"
#include "peer_connection.h"
#include "timer_queue.h"

namespace p2p {

constexpr std::uint64_t P2P_PIECE_MAX = 1000;  // bytes asked for in one request
constexpr std::size_t P2P_FETCH_CONNECTIONS = 6;

struct FetchRange {
    std::uint64_t begin;
    std::uint64_t length;
};

// A piece asked for: its place in the resource and the holder it was asked of.
struct FetchPiece {
    std::uint64_t begin;
    std::uint64_t length;
    std::uint32_t peer;
};

class FetchRecord {
  public:
    explicit FetchRecord(const P2P_DATA_REQUEST& first);

    std::uint64_t rid() const { return rid_; }
    const std::vector<std::uint32_t>& peers() const { return peers_; }
    const std::deque<FetchRange>& queued() const { return queued_; }
    const std::map<std::uint64_t, FetchPiece>& in_flight() const { return in_flight_; }

    // Adds a holder unless it is known already; true when added.
    bool add_peer(std::uint32_t id);
    // Forgets a holder; true when it was known.
    bool remove_peer(std::uint32_t id);

    // Nothing queued and nothing in flight.
    bool empty() const { return queued_.empty() && in_flight_.empty(); }

    // Queues the range of a request (which becomes the one failure() reports).
    void queue(const P2P_DATA_REQUEST& req);
    // Puts a range back at the front of the queue: a piece that must be asked
    // for again (its holder left, or answered only part of it).
    void requeue_front(const FetchRange& range);

    // Takes the next piece off the front of the queue and enters it in flight
    // as asked of `peer`. False when nothing is queued.
    bool take_piece(std::uint32_t peer, FetchRange* piece);
    // Takes the piece at `begin` out of flight when it was asked of `peer`;
    // false (and nothing changes) otherwise.
    bool forget(std::uint64_t begin, std::uint32_t peer, FetchPiece* piece = nullptr);

    // Drops every queued range and every piece in flight, with their debug lines.
    void clear();

    // The delivery that reports this record's fetch as failed: its last request.
    P2P_DATA_DELIVERY failure() const;

    // Connections by holder id.
    std::map<std::uint32_t, std::unique_ptr<PeerConnection>> connections;
    // What the last closed connection to each holder that had answers
    // measured: where the next connection to it starts (peer_connection.h).
    std::map<std::uint32_t, PeerMeasure> measures;

    // The delayed removal posted for the record: its job and its token (the
    // job acts only while the record's token is still the one it was given).
    TimerQueue::Id removal = 0;
    std::uint64_t removal_token = 0;

  private:
    std::uint64_t rid_;
    P2P_DATA_REQUEST last_;
    std::vector<std::uint32_t> peers_;
    std::deque<FetchRange> queued_;
    std::map<std::uint64_t, FetchPiece> in_flight_;
};

}  // namespace p2p
