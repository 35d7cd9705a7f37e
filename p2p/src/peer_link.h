// The seam between the peer transport and range transfer.
//
// The peer transport (the peer manager and its one channel per remote peer)
// finds a working pair of addresses to another client and carries peer data
// messages over it. Range transfer (the fetch records and the serving of
// requests) needs only what is declared here, so each side can be built and
// tested without the other: the transport against a recording PeerLinkEvents,
// range transfer against in-memory links.
//
// Threads and locks:
// - PeerLinks and PeerLink may be called from any thread (the session's
//   callers, the server channel's receiver, the timer thread, the manager's
//   thread); the transport guards itself with a lock of its own.
// - The transport calls PeerLinkEvents on its manager thread, never with its
//   own lock held, so an event may take the session lock and call back into
//   PeerLinks and PeerLink. Lock order: session lock, then transport lock.
//
// Lifetime: a link exists from link_to() until the transport closes it: when
// it has been left by its users for a while, when nothing has come from the
// peer for a long time (the peer is gone; users or not), or when the peer
// sends candidates of a new generation (the link is replaced); the rules and
// times are the transport's (peer_channel.h). A closed link is reported
// through on_link_closed() before it is freed; after that call the pointer
// must not be used, and a user that still wants the peer asks link_to() again. Destroying the
// transport (with the session) frees the links left without events: its owner drops every link
// before that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace p2p {

class PeerLink {
  public:
    virtual ~PeerLink() = default;

    virtual std::uint32_t peer_id() const = 0;
    // Set while the link has a working pair of addresses.
    virtual bool ready() const = 0;
    // Sends one peer data message (its first byte is 3) on the best pair.
    // 0 when it went out, -1 while the link is not ready or the send failed.
    virtual int send_data(const std::uint8_t* data, std::size_t len) = 0;
    // The round trip in ms that the transport's own checks measured on the
    // pair it sends on; false while it has none (and by default).
    virtual bool round_trip(std::uint64_t* ms) const {
        (void)ms;
        return false;
    }
    // Fetch connections count themselves as users of the link they talk on.
    virtual void add_user() = 0;
    // A link without users is closed by the transport some time later.
    virtual void release_user() = 0;
};

class PeerLinks {
  public:
    virtual ~PeerLinks() = default;
    // The link to `peer_id`, created when there is none (creating one sends
    // this side's candidates to the peer through the server's relay). Never
    // null. A new link is not ready; on_link_ready_changed() says when it is.
    virtual PeerLink* link_to(std::uint32_t peer_id) = 0;
};

class PeerLinkEvents {
  public:
    virtual ~PeerLinkEvents() = default;
    // The link's ready() changed.
    virtual void on_link_ready_changed(PeerLink* link) = 0;
    // A peer data message (first byte 3) arrived on the link. Also called for
    // requests from peers this side never asked for anything: serving them
    // needs no user count.
    virtual void on_peer_data(PeerLink* link, const std::uint8_t* data, std::size_t len) = 0;
    // The link is about to be freed; drop every pointer to it.
    virtual void on_link_closed(PeerLink* link) = 0;
};

}  // namespace p2p
