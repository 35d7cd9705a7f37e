// Range transfer driven step by step: the test plays the peer transport (links
// it makes ready, messages it records and answers) and the server's answer,
// and steps the P2P clock, so the 5-second checks and the 3-second removal run
// without sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acl_msg.h"
#include "p2p_clock.h"
#include "p2p_wire.h"
#include "range_transfer.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::atomic<std::uint64_t> g_now{1000000};
std::uint64_t test_clock() { return g_now.load(); }

// What the data-received handler saw; it is called under the transfer's lock.
struct Delivery {
    bool has_data;
    std::string data;
    P2P_DATA_DELIVERY d;
};
std::vector<Delivery> g_deliveries;
std::int64_t g_take = -1;  // the handler's answer; -1: the bytes given

std::int64_t on_received(const char* data, const P2P_DATA_DELIVERY* d) {
    g_deliveries.push_back(
        {data != nullptr, data != nullptr ? std::string(data, d->length) : std::string(), *d});
    if (data == nullptr) return 0;
    return g_take >= 0 ? g_take : static_cast<std::int64_t>(d->length);
}

// The data-request handler: `g_serve_result` bytes of a pattern.
int g_serve_calls = 0;
int g_serve_result = 0;
int g_serve_size = 0;
int on_request(const P2P_DATA_REQUEST* req, char* buf, int size) {
    g_serve_calls++;
    g_serve_size = size;
    for (int i = 0; i < g_serve_result && i < size; i++)
        buf[i] = static_cast<char>('a' + (req->offset + static_cast<std::uint64_t>(i)) % 26);
    return g_serve_result;
}

class FakeLink : public p2p::PeerLink {
  public:
    explicit FakeLink(std::uint32_t peer) : peer_(peer) {}
    std::uint32_t peer_id() const override { return peer_; }
    bool ready() const override { return is_ready; }
    int send_data(const std::uint8_t* data, std::size_t len) override {
        if (!is_ready) return -1;
        sent.emplace_back(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    bool round_trip(std::uint64_t* ms) const override {
        if (rtt_ms < 0) return false;
        *ms = static_cast<std::uint64_t>(rtt_ms);
        return true;
    }
    void add_user() override { users++; }
    void release_user() override { users--; }

    bool is_ready = false;
    int rtt_ms = -1;  // the round trip the link's checks measured (-1: none)
    int users = 0;
    std::vector<std::string> sent;
    std::size_t read = 0;  // messages of `sent` the test has looked at

  private:
    std::uint32_t peer_;
};

class FakeLinks : public p2p::PeerLinks {
  public:
    p2p::PeerLink* link_to(std::uint32_t peer) override {
        auto& link = current[peer];
        if (link == nullptr) {
            all.push_back(std::make_unique<FakeLink>(peer));
            link = all.back().get();
            made.push_back(peer);
        }
        return link;
    }
    std::map<std::uint32_t, FakeLink*> current;
    std::vector<std::unique_ptr<FakeLink>> all;  // closed links stay allocated
    std::vector<std::uint32_t> made;             // peers in the order their links were made
};

struct Req {
    std::uint64_t begin;
    std::uint64_t length;
    bool operator==(const Req& o) const { return begin == o.begin && length == o.length; }
};

std::string content_of(std::uint64_t begin, std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; i++) s.push_back(static_cast<char>('A' + (begin + i) % 23));
    return s;
}

class Transfer : public ::testing::Test {
  protected:
    Transfer() {
        g_now = 1000000;
        p2p_set_clock(test_clock);
        g_deliveries.clear();
        g_take = -1;
        g_serve_calls = 0;
        g_serve_result = 0;
        acl_msg_open(log_.c_str(), "log");
        acl_debug_init("74:4");
        xfer.set_links(&links);
    }
    ~Transfer() override {
        timers.stop();
        p2p_set_clock(nullptr);
        acl_debug_end();
        acl_msg_close();
    }

    void open(std::uint64_t rid, std::uint64_t off, std::uint64_t len) {
        std::lock_guard<std::mutex> lock(mu);
        xfer.open_fetch({rid, off, len});
    }
    int hand(std::uint64_t rid, std::uint64_t off, std::uint64_t len) {
        std::lock_guard<std::mutex> lock(mu);
        return xfer.hand({rid, off, len});
    }
    void answer(std::uint64_t rid, const std::vector<std::uint32_t>& ids,
                std::uint16_t status = 0) {
        P2P_QUERY_ANSWER a;
        a.status = status;
        a.rid = rid;
        for (std::uint32_t id : ids) a.peers.push_back({id, 0x7f000001});
        std::lock_guard<std::mutex> lock(mu);
        xfer.on_query_answer(a);
    }
    FakeLink* link(std::uint32_t peer) { return links.current.at(peer); }
    void set_ready(std::uint32_t peer, bool ready = true) {
        std::lock_guard<std::mutex> lock(mu);
        link(peer)->is_ready = ready;
        xfer.on_link_ready_changed(link(peer));
    }
    // The requests sent to `peer` since the last call.
    std::vector<Req> requests(std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu);
        return requests_locked(link(peer));
    }
    static std::vector<Req> requests_locked(FakeLink* l) {
        std::vector<Req> out;
        for (; l->read < l->sent.size(); l->read++) {
            P2P_PEER_MESSAGE m;
            EXPECT_EQ(p2p_peer_message_decode(l->sent[l->read].data(), l->sent[l->read].size(), &m),
                      0);
            EXPECT_EQ(m.kind, P2P_PEER_REQUEST);
            out.push_back({m.begin, m.length});
        }
        return out;
    }
    void feed(FakeLink* l, const std::string& msg) {
        std::lock_guard<std::mutex> lock(mu);
        xfer.on_peer_data(l, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    }
    void respond(std::uint32_t peer, std::uint64_t rid, std::uint64_t begin,
                 const std::string& data) {
        feed(link(peer), p2p_peer_response_encode(rid, begin, data));
    }
    void refuse(std::uint32_t peer, std::uint64_t rid) {
        feed(link(peer), p2p_peer_refusal_encode(rid));
    }
    // Answers every request of `peer` with the content until it asks no more;
    // the requests in the order they were sent.
    std::vector<Req> serve_all(std::uint32_t peer, std::uint64_t rid) {
        std::vector<Req> all;
        for (;;) {
            std::vector<Req> reqs = links.current.count(peer) ? requests(peer) : std::vector<Req>{};
            if (reqs.empty()) return all;
            for (const Req& r : reqs) {
                all.push_back(r);
                respond(peer, rid, r.begin, content_of(r.begin, r.length));
            }
        }
    }
    // The record (its fields may be read while no timer job can change them).
    const p2p::FetchRecord* fetch(std::uint64_t rid) {
        std::lock_guard<std::mutex> lock(mu);
        return xfer.fetch(rid);
    }
    bool has_connection(std::uint64_t rid, std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu);
        const p2p::FetchRecord* rec = xfer.fetch(rid);
        return rec != nullptr && rec->connections.count(peer) != 0;
    }
    int window_of(std::uint64_t rid, std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu);
        return xfer.fetch(rid)->connections.at(peer)->window;
    }
    P2P_TRANSFER_STATS stats() {
        std::lock_guard<std::mutex> lock(mu);
        return xfer.stats();
    }
    // Answers every request of `peer` `wait_ms` after it went, until it asks
    // no more.
    void serve_with_wait(std::uint32_t peer, std::uint64_t rid, std::uint64_t wait_ms) {
        for (std::vector<Req> reqs = requests(peer); !reqs.empty(); reqs = requests(peer)) {
            advance(wait_ms);
            for (const Req& r : reqs) respond(peer, rid, r.begin, content_of(r.begin, r.length));
        }
    }
    // The begins pending on the connection to `peer`, in their order.
    std::vector<std::uint64_t> pending_of(std::uint64_t rid, std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::uint64_t> out;
        const p2p::FetchRecord* rec = xfer.fetch(rid);
        auto it = rec != nullptr ? rec->connections.find(peer) : rec->connections.end();
        if (rec == nullptr || it == rec->connections.end()) return out;
        for (const p2p::PendingPiece& p : it->second->pending) out.push_back(p.begin);
        return out;
    }
    // How often the piece at `begin` pending on the connection to `peer` was
    // sent again after its resend wait (-1: it is not pending).
    int waited_out_of(std::uint64_t rid, std::uint32_t peer, std::uint64_t begin) {
        std::lock_guard<std::mutex> lock(mu);
        for (const p2p::PendingPiece& p : xfer.fetch(rid)->connections.at(peer)->pending)
            if (p.begin == begin) return p.waited_out;
        return -1;
    }
    // A path that loses every other round trip: of the requests of `peer`, in
    // the order sent, the first is answered, the next lost, and so on, for
    // `rounds` rounds or until no more is asked. `held` is never answered.
    // When nothing is asked but pieces are pending, the clock passes the
    // resend wait (10 ms on a measured near path). Stops early once `held`
    // is all that is pending.
    void serve_half(std::uint32_t peer, std::uint64_t rid, int rounds,
                    std::uint64_t held = ~std::uint64_t{0}) {
        bool drop = true;
        for (int round = 0; round < rounds; round++) {
            std::vector<Req> reqs = requests(peer);
            if (reqs.empty()) {
                const std::vector<std::uint64_t> left = pending_of(rid, peer);
                if (left.empty() || left == std::vector<std::uint64_t>{held}) return;
                advance(10);
                ASSERT_TRUE(tarvo_test::wait_until([&] {
                    reqs = requests(peer);
                    return !reqs.empty();
                })) << "round "
                    << round;
            }
            for (const Req& r : reqs) {
                drop = !drop;
                if (!drop && r.begin != held)
                    respond(peer, rid, r.begin, content_of(r.begin, r.length));
            }
        }
    }
    // The session's clearing of a record before its next request.
    void clear(std::uint64_t rid) {
        std::lock_guard<std::mutex> lock(mu);
        xfer.clear(rid);
    }
    void advance(std::uint64_t ms) {
        g_now += ms;
        timers.poke();
    }
    std::string log() const { return tarvo_test::read_file(log_); }

    tarvo_test::TempDir dir_;
    std::string log_ = dir_.file("p2p.log");
    std::mutex mu;  // plays the session lock
    p2p::TimerQueue timers;
    P2P_SESSION_CALLBACKS cb{on_request, on_received, nullptr};
    p2p::RangeTransfer xfer{mu, timers, cb};
    FakeLinks links;
};

TEST_F(Transfer, RangeGoesOutInPiecesOfAtMost1000BytesAtRisingOffsets) {
    struct Case {
        std::uint64_t offset, length;
        std::vector<Req> pieces;
    } cases[] = {
        {0, 2500, {{0, 1000}, {1000, 1000}, {2000, 500}}},
        {0, 1000, {{0, 1000}}},
        {4096, 1001, {{4096, 1000}, {5096, 1}}},
        {77, 1, {{77, 1}}},
    };
    std::uint64_t rid = 100;
    for (const Case& c : cases) {
        rid++;
        g_deliveries.clear();
        open(rid, c.offset, c.length);
        answer(rid, {9});
        set_ready(9);
        EXPECT_EQ(serve_all(9, rid), c.pieces) << c.length;
        // One delivery per piece, then the completion call.
        ASSERT_EQ(g_deliveries.size(), c.pieces.size() + 1) << c.length;
        for (std::size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_TRUE(g_deliveries[i].has_data);
            EXPECT_EQ(g_deliveries[i].d.begin, c.pieces[i].begin);
            EXPECT_EQ(g_deliveries[i].d.length, c.pieces[i].length);
            EXPECT_EQ(g_deliveries[i].data, content_of(c.pieces[i].begin, c.pieces[i].length));
        }
        const Delivery& end = g_deliveries.back();
        EXPECT_TRUE(end.has_data);
        EXPECT_TRUE(end.data.empty());
        EXPECT_EQ(end.d.rid, rid);
        EXPECT_EQ(end.d.begin, 0u);
        EXPECT_EQ(end.d.length, 0u);
        // The fetch is over: the record is cleared and its connection closed.
        EXPECT_TRUE(fetch(rid)->empty());
        EXPECT_TRUE(fetch(rid)->connections.empty());
    }
    EXPECT_NE(log().find("isEmpty = true"), std::string::npos) << log();
    EXPECT_NE(log().find("DelP2PConnection 9"), std::string::npos);
    for (auto& l : links.all) EXPECT_EQ(l->users, 0);
}

TEST_F(Transfer, TenHoldersGiveSixConnectionsToTheFirstSixInAnswerOrder) {
    open(1, 0, 50000);
    const std::vector<std::uint32_t> by_distance = {31, 7, 12, 99, 3, 54, 8, 60, 2, 41};
    answer(1, by_distance);
    EXPECT_EQ(links.made, std::vector<std::uint32_t>(by_distance.begin(), by_distance.begin() + 6));
    for (std::uint32_t id : links.made) EXPECT_EQ(link(id)->users, 1) << id;
    EXPECT_EQ(fetch(1)->connections.size(), 6u);
    EXPECT_EQ(fetch(1)->peers(), by_distance);
    EXPECT_NE(log().find("Get user id = 41"), std::string::npos);

    // A ready link starts its connection with one request.
    set_ready(12);
    EXPECT_EQ(requests(12), (std::vector<Req>{{0, 1000}}));
    EXPECT_TRUE(requests(31).empty());
}

TEST_F(Transfer, RefusalFromTheOnlyHolderEndsTheFetchWithAFailureDelivery) {
    open(5, 3000, 2500);
    answer(5, {4});
    set_ready(4);
    ASSERT_EQ(requests(4).size(), 1u);
    refuse(4, 5);
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_FALSE(g_deliveries[0].has_data);
    EXPECT_EQ(g_deliveries[0].d.rid, 5u);
    EXPECT_EQ(g_deliveries[0].d.begin, 3000u);
    EXPECT_EQ(g_deliveries[0].d.length, 2500u);
    EXPECT_TRUE(fetch(5)->empty());
    EXPECT_TRUE(fetch(5)->peers().empty());
    EXPECT_EQ(link(4)->users, 0);
    EXPECT_EQ(stats().refusals, 1u);

    // The record goes 3,000 ms later.
    advance(2999);
    std::this_thread::sleep_for(250ms);
    EXPECT_NE(fetch(5), nullptr);
    advance(1);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return fetch(5) == nullptr; }));
    EXPECT_NE(log().find("delete getres id = 5"), std::string::npos);
}

TEST_F(Transfer, HandlerThatTakesNothingEndsTheFetchWithoutTheCompletionCall) {
    open(6, 0, 3000);
    answer(6, {4});
    set_ready(4);
    g_take = 0;
    ASSERT_EQ(requests(4).size(), 1u);
    respond(4, 6, 0, content_of(0, 1000));
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_TRUE(fetch(6)->empty());
    EXPECT_NE(log().find("Delay delete connection 6  isEmpty = false  savelen = 0  begin = 0, "
                         "size=1000"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("delete rangs map begin =1000"), std::string::npos);
}

TEST_F(Transfer, AnswerForABeginNotInFlightIsIgnoredAndTheFetchGoesOn) {
    open(8, 0, 2000);
    answer(8, {4});
    set_ready(4);
    ASSERT_EQ(requests(4), (std::vector<Req>{{0, 1000}}));
    respond(4, 8, 500, content_of(500, 1000));   // inside a piece, not its begin
    respond(4, 8, 7000, content_of(7000, 100));  // outside the range
    EXPECT_TRUE(g_deliveries.empty());
    EXPECT_EQ(stats().ignored, 2u);
    respond(4, 8, 0, content_of(0, 1000));
    respond(4, 8, 0, content_of(0, 1000));  // a duplicate of an answered piece
    EXPECT_EQ(stats().ignored, 3u);
    serve_all(4, 8);
    ASSERT_EQ(g_deliveries.size(), 3u);
    EXPECT_EQ(g_deliveries[1].d.begin, 1000u);
    EXPECT_EQ(g_deliveries[2].d.length, 0u);
}

// Any peer with a ready link can send an answer for any offset; only the
// holder the piece was asked of fills it.
TEST_F(Transfer, APieceIsTakenOnlyFromThePeerItWasAskedOf) {
    open(18, 0, 2000);
    answer(18, {4, 5});
    set_ready(4);
    set_ready(5);
    ASSERT_EQ(requests(4), (std::vector<Req>{{0, 1000}}));
    ASSERT_EQ(requests(5), (std::vector<Req>{{1000, 1000}}));
    FakeLink stranger(77);  // holds nothing here, never asked
    stranger.is_ready = true;
    const std::string forged(1000, 'X');
    struct Case {
        const char* what;
        FakeLink* from;
        std::uint64_t begin;
        bool taken;
    } cases[] = {
        {"another holder, for the piece asked of 4", link(5), 0, false},
        {"a stranger, for the piece asked of 4", &stranger, 0, false},
        {"holder 4, for the piece asked of 5", link(4), 1000, false},
        {"a stranger, for the piece asked of 5", &stranger, 1000, false},
        {"the holder asked, 4", link(4), 0, true},
        {"the holder asked, 5", link(5), 1000, true},
    };
    std::size_t taken = 0;
    for (const Case& c : cases) {
        feed(c.from,
             p2p_peer_response_encode(18, c.begin, c.taken ? content_of(c.begin, 1000) : forged));
        taken += c.taken ? 1 : 0;
        std::size_t pieces = 0;
        for (const Delivery& d : g_deliveries) pieces += d.d.length != 0 ? 1 : 0;
        EXPECT_EQ(pieces, taken) << c.what;
    }
    EXPECT_EQ(stats().ignored, 4u);
    ASSERT_EQ(g_deliveries.size(), 3u);
    for (std::size_t i = 0; i < 2; i++) {
        EXPECT_EQ(g_deliveries[i].data, content_of(g_deliveries[i].d.begin, 1000)) << i;
        EXPECT_EQ(g_deliveries[i].data.find('X'), std::string::npos);
    }
    EXPECT_EQ(g_deliveries.back().d.length, 0u) << "the range is complete";
}

TEST(Window, FollowsTheAverageWait) {
    struct Case {
        std::uint64_t wait_ms;
        int window;
    } cases[] = {{0, 6}, {15, 6}, {19, 6}, {20, 3}, {100, 11}, {309, 31}, {310, 32}, {500, 32}};
    for (const Case& c : cases) EXPECT_EQ(p2p::p2p_window_for(c.wait_ms), c.window) << c.wait_ms;
}

TEST_F(Transfer, ConnectionKeepsAsManyRequestsPendingAsItsWindow) {
    struct Case {
        std::uint64_t wait_ms;
        std::size_t window;
    } cases[] = {{15, 6}, {100, 11}, {500, 32}};
    std::uint64_t rid = 20;
    for (const Case& c : cases) {
        rid++;
        open(rid, 0, 200 * 1000);
        answer(rid, {static_cast<std::uint32_t>(rid)});
        set_ready(static_cast<std::uint32_t>(rid));
        std::vector<Req> pending = requests(static_cast<std::uint32_t>(rid));
        // Each round every pending piece is answered after exactly wait_ms.
        for (int round = 0; round < 8; round++) {
            advance(c.wait_ms);
            for (const Req& r : pending)
                respond(static_cast<std::uint32_t>(rid), rid, r.begin,
                        content_of(r.begin, r.length));
            pending = requests(static_cast<std::uint32_t>(rid));
        }
        EXPECT_EQ(pending.size(), c.window) << c.wait_ms;
        EXPECT_EQ(window_of(rid, static_cast<std::uint32_t>(rid)), static_cast<int>(c.window));
    }
}

// Without an answer a piece goes again after the resend wait: 1 s while no
// answer has been measured, doubled each time up to the 5-second deadline,
// which the check timer keeps as well.
TEST_F(Transfer, UnansweredPieceIsSentAgainAfterWaitsThatDoubleUpToFiveSeconds) {
    open(9, 0, 1500);
    answer(9, {4});
    set_ready(4);
    ASSERT_EQ(requests(4), (std::vector<Req>{{0, 1000}}));
    // The tick runs when a wait ends: a resend comes at its time, not
    // before.
    int sends = 0;
    for (std::uint64_t wait : {1000, 2000, 4000, 5000, 5000}) {
        advance(wait - 1);
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(requests(4).empty()) << "after " << wait - 1 << " ms";
        advance(p2p::P2P_RESEND_TICK_MS);
        std::vector<Req> again;
        ASSERT_TRUE(tarvo_test::wait_until([&] {
            for (const Req& r : requests(4)) again.push_back(r);
            return !again.empty();
        })) << "after "
            << wait << " ms";
        EXPECT_EQ(again, (std::vector<Req>{{0, 1000}}));
        sends++;
    }
    EXPECT_EQ(stats().resends, static_cast<std::uint64_t>(sends));
    EXPECT_NE(log().find("check event"), std::string::npos);
    respond(4, 9, 0, content_of(0, 1000));  // a late answer still counts
    EXPECT_EQ(serve_all(4, 9), (std::vector<Req>{{1000, 500}}));
    ASSERT_EQ(g_deliveries.size(), 3u);
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

// A connection without answers of its own waits as if its answers took the
// round trip the link's checks measured: a lost first request goes again
// after max(2 x that, 10 ms), steady for three resends, then doubling.
TEST_F(Transfer, FirstRequestOnAMeasuredLinkIsAskedAgainAfterTheLinksRoundTrip) {
    struct Case {
        int rtt_ms;
        std::vector<std::uint64_t> waits;
    } cases[] = {
        {0, {10, 10, 10, 10, 20, 40}},
        {30, {60, 60, 60, 60, 120}},
        {-1, {1000, 2000}},  // no measure: the wait of an unknown path
    };
    std::uint64_t rid = 80;
    for (const Case& c : cases) {
        rid++;
        const auto peer = static_cast<std::uint32_t>(rid);
        open(rid, 0, 5000);
        answer(rid, {peer});
        link(peer)->rtt_ms = c.rtt_ms;
        set_ready(peer);
        ASSERT_EQ(requests(peer), (std::vector<Req>{{0, 1000}})) << c.rtt_ms;
        for (std::uint64_t wait : c.waits) {
            advance(wait - 1);
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(requests(peer).empty()) << c.rtt_ms << " ms, before " << wait;
            advance(1);
            std::vector<Req> again;
            ASSERT_TRUE(tarvo_test::wait_until([&] {
                for (const Req& r : requests(peer)) again.push_back(r);
                return !again.empty();
            })) << c.rtt_ms
                << " ms, after " << wait;
            EXPECT_EQ(again, (std::vector<Req>{{0, 1000}})) << c.rtt_ms << " ms";
        }
        clear(rid);
    }
}

// The store asks for a file's zones one after the other: the connection for
// the next zone starts from the wait its holder showed on the last one, not
// from the 1 s kept for a holder nobody has measured.
TEST_F(Transfer, NextConnectionToAMeasuredHolderResendsAfterItsWait) {
    open(14, 0, 3000);
    answer(14, {4});
    set_ready(4);
    // Every answer takes 40 ms: a resend wait of 80 ms.
    for (std::vector<Req> reqs = requests(4); !reqs.empty(); reqs = requests(4)) {
        advance(40);
        for (const Req& r : reqs) respond(4, 14, r.begin, content_of(r.begin, r.length));
    }
    ASSERT_EQ(g_deliveries.back().d.length, 0u) << "the first range is complete";
    EXPECT_FALSE(has_connection(14, 4));
    ASSERT_EQ(hand(14, 3000, 1000), 0);
    ASSERT_EQ(requests(4), (std::vector<Req>{{3000, 1000}}));
    advance(79);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(requests(4).empty());
    advance(p2p::P2P_RESEND_TICK_MS);
    std::vector<Req> again;
    ASSERT_TRUE(tarvo_test::wait_until([&] {
        for (const Req& r : requests(4)) again.push_back(r);
        return !again.empty();
    }));
    EXPECT_EQ(again, (std::vector<Req>{{3000, 1000}}));
}

// The store asks for a file's zones one after the other and clears the record
// before each: the connection for the next zone goes on with the window its
// holder's last connection reached, rather than starting at 1 again.
TEST_F(Transfer, NextZoneStartsWithTheWindowTheHoldersLastConnectionReached) {
    struct Case {
        std::uint64_t wait_ms;
        std::size_t window;
    } cases[] = {{0, 6}, {15, 6}, {100, 11}, {500, 32}};
    std::uint64_t rid = 40;
    for (const Case& c : cases) {
        rid++;
        const auto peer = static_cast<std::uint32_t>(rid);
        open(rid, 0, 100 * 1000);
        answer(rid, {peer});
        set_ready(peer);
        serve_with_wait(peer, rid, c.wait_ms);
        ASSERT_EQ(g_deliveries.back().d.length, 0u) << "the first zone is complete";
        EXPECT_FALSE(has_connection(rid, peer));
        clear(rid);
        ASSERT_EQ(hand(rid, 100 * 1000, 100 * 1000), 0);
        EXPECT_EQ(requests(peer).size(), c.window) << c.wait_ms << " ms";
        EXPECT_EQ(window_of(rid, peer), static_cast<int>(c.window)) << c.wait_ms << " ms";
    }
    // A holder nobody has measured still starts at one request.
    open(rid + 1, 0, 100 * 1000);
    answer(rid + 1, {7});
    set_ready(7);
    EXPECT_EQ(requests(7).size(), 1u);
}

// After a zone the holder answered every piece in `wait_ms`, the next zone's
// unanswered pieces go again after max(2 x that wait, 10 ms), not sooner.
TEST_F(Transfer, LostPieceOfTheNextZoneIsAskedAgainAfterTwiceTheMeasuredWait) {
    struct Case {
        std::uint64_t wait_ms;
        std::uint64_t resend_ms;
    } cases[] = {{0, 10}, {3, 10}, {5, 10}, {40, 80}, {200, 400}};
    std::uint64_t rid = 60;
    for (const Case& c : cases) {
        rid++;
        const auto peer = static_cast<std::uint32_t>(rid);
        open(rid, 0, 20 * 1000);
        answer(rid, {peer});
        set_ready(peer);
        serve_with_wait(peer, rid, c.wait_ms);
        clear(rid);
        ASSERT_EQ(hand(rid, 20 * 1000, 20 * 1000), 0);
        const std::vector<Req> first = requests(peer);
        ASSERT_FALSE(first.empty());
        // None of them is answered.
        advance(c.resend_ms - 1);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(requests(peer).empty()) << c.wait_ms << " ms";
        advance(1);
        std::vector<Req> again;
        ASSERT_TRUE(tarvo_test::wait_until([&] {
            for (const Req& r : requests(peer)) again.push_back(r);
            return again.size() >= first.size();
        })) << c.wait_ms
            << " ms";
        EXPECT_EQ(again, first) << c.wait_ms << " ms";
    }
}

// The window counts answers on the way: a path that answers one send in two
// keeps twice the requests pending, up to 32.
TEST(Window, GrowsBySendsPerAnswer) {
    struct Case {
        int window;
        std::uint64_t sends;
        std::uint64_t answers;
        int out;
    } cases[] = {
        {6, 0, 0, 6},       {6, 100, 100, 6},  {6, 90, 100, 6},    {6, 110, 100, 7},
        {6, 200, 100, 12},  {6, 204, 100, 13}, {11, 200, 100, 22}, {11, 300, 100, 32},
        {32, 101, 100, 32}, {6, 1000, 1, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p2p::p2p_window_for_loss(c.window, c.sends, c.answers), c.out)
            << c.window << " " << c.sends << " " << c.answers;
}

// The counts behind the window halve as answers come, so once a path stops
// losing, its window comes back to that of a clean path.
TEST(Window, FollowsTheLossOfTheRecentAnswers) {
    FakeLink link(1);
    p2p::PeerConnection conn(&link, 1);
    for (int i = 0; i < 4000; i++) {
        conn.sends += 2;  // one send in two answered
        conn.count_answer(0);
    }
    EXPECT_EQ(conn.window, 12);
    int clean = 0;
    for (; conn.window > 6 && clean < 100000; clean++) {
        conn.sends++;
        conn.count_answer(0);
    }
    EXPECT_EQ(conn.window, 6);
    EXPECT_LT(clean, 40000) << "answers on a clean path before the window is back";
}

// A piece keeps the measured wait for as many resends as it takes for that
// many losses in a row to be rarer than 1 in 1000 on the measured loss.
TEST(ResendWait, SteadyResendsFollowTheMeasuredLoss) {
    struct Case {
        std::uint64_t sends;
        std::uint64_t answers;
        int steady;
    } cases[] = {
        {0, 0, 3},      {100, 100, 3},  {110, 100, 3},  {150, 100, 7},
        {200, 100, 10}, {204, 100, 11}, {400, 100, 12}, {1000, 1, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p2p::p2p_resend_steady(c.sends, c.answers), c.steady)
            << c.sends << " " << c.answers;
    struct Wait {
        int steady;
        int waited_out;
        std::uint64_t wait_ms;
    } waits[] = {{11, 0, 10}, {11, 11, 10}, {11, 12, 20}, {11, 14, 80}, {12, 30, 5000}};
    for (const Wait& w : waits)
        EXPECT_EQ(p2p::p2p_resend_wait(true, 0, w.waited_out, w.steady), w.wait_ms)
            << w.steady << " " << w.waited_out;
    EXPECT_EQ(p2p::p2p_resend_wait(false, 0, 1, 11), 2000u) << "unmeasured: doubles at once";
}

// A holder that answers only one request in two: its connection keeps about
// twice the window of a clean path pending, so that a window's requests are
// seldom all lost together, and goes on with it in the next zone.
TEST_F(Transfer, HalfOfTheRequestsLostKeepsTwiceTheWindowPending) {
    open(70, 0, 400 * 1000);
    answer(70, {70});
    set_ready(70);
    serve_half(70, 70, 60);
    const P2P_TRANSFER_STATS s = stats();
    EXPECT_GT(s.resends, s.requests / 2);
    const int window = window_of(70, 70);
    EXPECT_GE(window, 11);
    EXPECT_LE(window, 14);
    EXPECT_NEAR(static_cast<double>(pending_of(70, 70).size()), window, 1);
    serve_all(70, 70);
    ASSERT_EQ(g_deliveries.back().d.length, 0u);
    clear(70);
    ASSERT_EQ(hand(70, 400 * 1000, 100 * 1000), 0);
    EXPECT_GE(static_cast<int>(requests(70).size()), 11) << "the next zone goes on with it";
}

// The last piece of a range has no later answer to show it lost: on a path
// that loses half of its round trips it goes again every 10 ms some ten
// times before the wait starts doubling.
TEST_F(Transfer, LastPieceOnALossyPathIsAskedAgainAtTheMeasuredWait) {
    open(71, 0, 100 * 1000);
    answer(71, {71});
    set_ready(71);
    serve_half(71, 71, 1000, 99000);
    ASSERT_EQ(pending_of(71, 71), std::vector<std::uint64_t>{99000});
    const P2P_TRANSFER_STATS s = stats();
    const int steady = p2p::p2p_resend_steady(s.requests + s.resends - 1, s.pieces);
    const int done = waited_out_of(71, 71, 99000);
    // Room for more resends at 10 ms than the three a lossy path got before.
    ASSERT_LE(done, steady - 4) << "steady " << steady;
    for (int k = done; k < steady; k++) {
        advance(10);
        std::vector<Req> again;
        ASSERT_TRUE(tarvo_test::wait_until([&] {
            for (const Req& r : requests(71)) again.push_back(r);
            return !again.empty();
        })) << "resend "
            << k + 1 << " of " << steady;
        EXPECT_EQ(again, (std::vector<Req>{{99000, 1000}}));
    }
    respond(71, 71, 99000, content_of(99000, 1000));
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

// A lost piece is asked again after twice the measured wait, at least 10 ms;
// on a measured path the first few resends keep that wait before it doubles.
TEST(ResendWait, FollowsTheAverageWaitAndDoublesUpToTheDeadline) {
    struct Case {
        bool measured;
        std::uint64_t average_ms;
        int waited_out;
        std::uint64_t wait_ms;
    } cases[] = {
        {false, 0, 0, 1000}, {false, 0, 1, 2000},   {false, 0, 2, 4000},   {false, 0, 3, 5000},
        {true, 0, 0, 10},    {true, 4, 0, 10},      {true, 5, 0, 10},      {true, 6, 0, 12},
        {true, 20, 0, 40},   {true, 50, 0, 100},    {true, 50, 2, 100},    {true, 50, 3, 100},
        {true, 50, 4, 200},  {true, 50, 6, 800},    {true, 0, 3, 10},      {true, 0, 4, 20},
        {true, 300, 0, 600}, {true, 2000, 0, 4000}, {true, 2000, 4, 5000}, {true, 3000, 0, 5000},
        {true, 0, 40, 5000}, {true, 0, 12, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p2p::p2p_resend_wait(c.measured, c.average_ms, c.waited_out), c.wait_ms)
            << c.measured << " " << c.average_ms << " " << c.waited_out;
}

// Answers come back in the order the requests went; one that is overtaken by
// the answer to a later request was lost and goes again at once, so a lost
// datagram does not hold its place in the window for seconds.
TEST_F(Transfer, PieceOvertakenByALaterAnswerIsSentAgainAtOnce) {
    open(13, 0, 10000);
    answer(13, {4});
    set_ready(4);
    ASSERT_EQ(requests(4), (std::vector<Req>{{0, 1000}}));
    respond(4, 13, 0, content_of(0, 1000));
    // The window opens to 6: the next piece, and one more.
    ASSERT_EQ(requests(4), (std::vector<Req>{{1000, 1000}, {2000, 1000}}));
    respond(4, 13, 2000, content_of(2000, 1000));  // the answer for 1000 was lost
    std::vector<Req> next = requests(4);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), (Req{1000, 1000})) << "sent again before any new piece";
    EXPECT_EQ(stats().resends, 1u);
    respond(4, 13, 1000, content_of(1000, 1000));
    respond(4, 13, 1000, content_of(1000, 1000));  // the first answer, late after all
    EXPECT_EQ(stats().ignored, 1u);
    serve_all(4, 13);
    // Every piece delivered once, and the range whole.
    std::string whole(10000, '\0');
    std::size_t pieces = 0;
    for (const Delivery& d : g_deliveries) {
        if (d.d.length == 0) continue;
        pieces++;
        whole.replace(d.d.begin, d.d.length, d.data);
    }
    EXPECT_EQ(pieces, 10u);
    EXPECT_EQ(whole, content_of(0, 10000));
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

TEST_F(Transfer, NewRequestCancelsTheDelayedRemoval) {
    open(11, 0, 1000);
    answer(11, {4});
    set_ready(4);
    serve_all(4, 11);  // complete: removal due in 3,000 ms
    ASSERT_EQ(g_deliveries.size(), 2u);
    EXPECT_EQ(hand(11, 1000, 1000), 0);
    EXPECT_NE(log().find("add new rang 1000, size = 1000"), std::string::npos);
    EXPECT_NE(log().find("add new Connection 4   s id = 11"), std::string::npos);
    advance(3500);
    std::this_thread::sleep_for(250ms);
    ASSERT_NE(fetch(11), nullptr);
    // The piece waited long enough to be asked for again, too.
    const std::vector<Req> asked = serve_all(4, 11);
    ASSERT_FALSE(asked.empty());
    for (const Req& r : asked) EXPECT_EQ(r, (Req{1000, 1000}));
    EXPECT_EQ(g_deliveries.size(), 4u);
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

TEST_F(Transfer, LaterRequestAnswersByTheRecordsState) {
    open(12, 0, 5000);
    EXPECT_EQ(hand(12, 0, 10), -1) << "no holder known yet";
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_FALSE(g_deliveries[0].has_data);
    EXPECT_EQ(g_deliveries[0].d.length, 10u);
    answer(12, {4});
    EXPECT_EQ(hand(12, 0, 10), -2) << "the first range is still queued";
    set_ready(4);
    serve_all(4, 12);
    EXPECT_EQ(hand(12, 9000, 10), 0);
}

TEST_F(Transfer, AnswerWithoutAnyOtherHolderFailsTheFetchAtOnce) {
    struct Case {
        std::uint16_t status;
        std::vector<std::uint32_t> peers;
    } cases[] = {{1, {}}, {0, {}}};
    std::uint64_t rid = 30;
    for (const Case& c : cases) {
        rid++;
        g_deliveries.clear();
        open(rid, 100, 200);
        answer(rid, c.peers, c.status);
        ASSERT_EQ(g_deliveries.size(), 1u) << c.status;
        EXPECT_FALSE(g_deliveries[0].has_data);
        EXPECT_EQ(g_deliveries[0].d.begin, 100u);
        EXPECT_EQ(hand(rid, 100, 200), -1);
        EXPECT_EQ(g_deliveries.size(), 2u);
    }
    EXPECT_TRUE(links.made.empty());
}

TEST_F(Transfer, RefusingHolderHandsItsPiecesToTheOthers) {
    open(13, 0, 6000);
    answer(13, {1, 2, 3});
    set_ready(1);
    set_ready(2);
    advance(20);  // answers take 20 ms: window 3
    std::vector<Req> one = requests(1);
    std::vector<Req> two = requests(2);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    respond(2, 13, two[0].begin, content_of(two[0].begin, two[0].length));
    refuse(1, 13);  // holder 1 leaves with its piece pending
    EXPECT_EQ(fetch(13)->peers(), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(link(1)->users, 0);
    // Its piece went back to the queue's front, for holder 3 once its link works.
    EXPECT_EQ(fetch(13)->queued().front().begin, one[0].begin);
    set_ready(3);
    EXPECT_EQ(requests(3).front(), one[0]);
    respond(3, 13, one[0].begin, content_of(one[0].begin, one[0].length));
    for (int i = 0; i < 20 && g_deliveries.back().d.length != 0; i++) {
        serve_all(2, 13);
        serve_all(3, 13);
    }
    std::string got(6000, '\0');
    for (const Delivery& d : g_deliveries)
        if (d.has_data) got.replace(d.d.begin, d.d.length, d.data);
    EXPECT_EQ(got, content_of(0, 6000));
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
    for (const Delivery& d : g_deliveries) EXPECT_TRUE(d.has_data);
}

TEST_F(Transfer, LinkClosedByTheTransportHandsItsPiecesBackAndConnectsAgain) {
    open(14, 0, 3000);
    answer(14, {4});
    set_ready(4);
    ASSERT_EQ(requests(4).size(), 1u);
    FakeLink* old = link(4);
    {
        // The peer sent candidates of a new generation: its link is replaced.
        std::lock_guard<std::mutex> lock(mu);
        links.current.erase(4);
        xfer.on_link_closed(old);
    }
    EXPECT_EQ(old->users, 1) << "a closed link is not released";
    EXPECT_TRUE(fetch(14)->in_flight().empty());
    EXPECT_EQ(fetch(14)->queued().front().begin, 0u);
    // The record connects again from the timer thread.
    ASSERT_TRUE(tarvo_test::wait_until([&] { return has_connection(14, 4); }));
    set_ready(4);
    serve_all(4, 14);
    EXPECT_EQ(g_deliveries.size(), 4u);
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

TEST_F(Transfer, ShortLongAndEmptyAnswers) {
    open(15, 0, 1000);
    answer(15, {4, 5});
    set_ready(4);
    ASSERT_EQ(requests(4), (std::vector<Req>{{0, 1000}}));
    // 400 bytes of the 1,000: the rest is asked for again.
    respond(4, 15, 0, content_of(0, 400));
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].d.length, 400u);
    std::vector<Req> rest = requests(4);
    ASSERT_EQ(rest, (std::vector<Req>{{400, 600}}));
    // 900 bytes for the 600 asked: cut to the piece.
    respond(4, 15, 400, content_of(400, 900));
    ASSERT_GE(g_deliveries.size(), 2u);
    EXPECT_EQ(g_deliveries[1].d.length, 600u);
    EXPECT_EQ(g_deliveries[1].data, content_of(400, 600));
    EXPECT_EQ(g_deliveries.back().d.length, 0u);

    // An empty status-0 answer is a refusal, not "complete".
    EXPECT_EQ(hand(15, 5000, 500), 0);
    set_ready(4);
    ASSERT_EQ(requests(4), (std::vector<Req>{{5000, 500}}));
    std::size_t before = g_deliveries.size();
    respond(4, 15, 5000, "");
    EXPECT_EQ(g_deliveries.size(), before);
    EXPECT_EQ(fetch(15)->peers(), (std::vector<std::uint32_t>{5}));
}

TEST_F(Transfer, WithoutATransportFetchesWait) {
    xfer.set_links(nullptr);
    open(16, 0, 1000);
    answer(16, {4, 5});
    EXPECT_EQ(fetch(16)->peers(), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_TRUE(fetch(16)->connections.empty());
    EXPECT_EQ(hand(16, 0, 10), -2);
    {
        std::lock_guard<std::mutex> lock(mu);
        xfer.stop(16);
    }
    advance(3000);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return fetch(16) == nullptr; }));
    EXPECT_TRUE(g_deliveries.empty());
}

TEST_F(Transfer, ServingAnswersFromTheHandlerWithinItsBuffer) {
    struct Case {
        std::uint16_t length;
        int handler_result;
        bool called;
        std::uint8_t status;
    } cases[] = {
        {1000, 1000, true, 0},  {2048, 2048, true, 0},   {600, 400, true, 0},
        {2049, 2049, false, 1}, {65535, 2048, false, 1}, {100, 0, true, 1},
        {100, -1, true, 1},     {100, 101, true, 1},     {0, 0, true, 1},
    };
    FakeLink peer(77);
    peer.is_ready = true;
    for (const Case& c : cases) {
        g_serve_calls = 0;
        g_serve_result = c.handler_result;
        peer.sent.clear();
        feed(&peer, p2p_peer_request_encode(42, 123456789, c.length));
        EXPECT_EQ(g_serve_calls, c.called ? 1 : 0) << c.length;
        if (c.called) {
            EXPECT_EQ(g_serve_size, P2P_HANDLER_BUF_SIZE);
        }
        ASSERT_EQ(peer.sent.size(), 1u) << c.length;
        P2P_PEER_MESSAGE m;
        ASSERT_EQ(p2p_peer_message_decode(peer.sent[0].data(), peer.sent[0].size(), &m), 0);
        EXPECT_EQ(m.kind, P2P_PEER_RESPONSE);
        EXPECT_EQ(m.rid, 42u);
        EXPECT_EQ(m.status, c.status) << c.length;
        if (c.status == 0) {
            EXPECT_EQ(m.begin, 123456789u);
            ASSERT_EQ(m.data.size(), static_cast<std::size_t>(c.handler_result));
            EXPECT_EQ(m.data[0], static_cast<char>('a' + 123456789 % 26));
        }
    }
    EXPECT_NE(log().find("response error 123456789, size = 0"), std::string::npos) << log();
    EXPECT_EQ(stats().served, 3u);
    EXPECT_EQ(stats().served_refusals, 6u);
}

TEST_F(Transfer, MalformedPeerMessagesNeverBreakAFetch) {
    open(17, 0, 3000);
    answer(17, {4});
    set_ready(4);
    std::mt19937 rng(20240917);
    const std::string good = p2p_peer_response_encode(17, 0, content_of(0, 1000));
    const std::string req = p2p_peer_request_encode(17, 0, 1000);
    std::size_t malformed = 0;
    for (int i = 0; i < 3000; i++) {
        std::string m;
        switch (i % 4) {
            case 0:  // random bytes, often with a valid start
                m.resize(rng() % 64);
                for (char& ch : m) ch = static_cast<char>(rng());
                if (m.size() >= 3 && rng() % 2) m.replace(0, 3, "\x03\x01\x01", 3);
                break;
            case 1: {  // a truncated answer or request
                const std::string& whole = rng() % 2 ? good : req;
                m = whole.substr(0, rng() % whole.size());
                break;
            }
            case 2: {  // a blob length that lies
                m = good;
                std::uint16_t n = static_cast<std::uint16_t>(rng());
                m[20] = static_cast<char>(n >> 8);
                m[21] = static_cast<char>(n);
                if (n == 1001) m[21] = 0;
                break;
            }
            default:  // a good answer with bytes after its end, or its NUL lost
                m = good + std::string(1 + rng() % 5, 'x');
                if (rng() % 2) m = good.substr(0, good.size() - 1) + "x";
                break;
        }
        P2P_PEER_MESSAGE out;
        if (p2p_peer_message_decode(m.data(), m.size(), &out) != 0) malformed++;
        feed(link(4), m);
    }
    EXPECT_EQ(stats().malformed, malformed);
    EXPECT_GT(malformed, 2500u);
    // The fetch is intact.
    serve_all(4, 17);
    EXPECT_EQ(g_deliveries.back().d.length, 0u);
}

}  // namespace
