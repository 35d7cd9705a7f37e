// One channel's checks on the wire: what a check carries, how answers and
// error answers act on a pair, which checks a port answers, and where data
// messages are taken from.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "candidate.h"
#include "discovery_support.h"
#include "p2p_wire.h"
#include "peer_channel.h"
#include "peer_node.h"
#include "stun_message.h"
#include "test_support.h"

using p2p::P2P_CANDIDATE;
using p2p::P2P_WRITE_STATE;
using p2p_test::blob_of;
using p2p_test::sample_candidate;

namespace {

// A channel on its own: one plain port on 127.0.0.1, no STUN server, its
// datagrams read by the test and handed to it; events counted.
class FakeHost : public p2p::ChannelHost {
  public:
    std::mutex& mutex() override { return mu_; }
    // Tests move the clock by adding to now_ by hand; a check sent at 1000 and answered after now_
    // += 30 gives the round-trip time of 30 that the first test expects.
    std::uint64_t now() override { return now_; }
    std::vector<std::uint32_t> local_networks() override { return {0x7f000001}; }
    const platform::UdpAddr* stun_server() override { return nullptr; }
    void send_relay(std::uint32_t, std::string) override { relayed++; }
    bool port_allowed() override { return true; }
    // Counted so a test can tell that a link turning ready was reported once, not on every answer.
    void ready_changed(p2p::P2PSession*) override { ready_changes++; }
    // Counts every data message the channel passes up; the last test expects a stranger's datagram
    // to leave it unchanged.
    void peer_data(p2p::P2PSession*, std::string) override { data++; }
    void port_opened(p2p::P2PSession*, p2p::PeerPort*) override {}
    void port_closing(p2p::PeerPort*) override {}
    // Closes the session at once, on the test's thread, since no manager stands behind this host.
    void close_channel(p2p::P2PSession* ch) override { ch->close(); }

    std::uint64_t now_ = 1000;
    int relayed = 0, ready_changes = 0, data = 0;

  private:
    std::mutex mu_;
};

// The test's own socket peer_ plays the remote client: the remote candidate names peer_'s address,
// so the channel's checks land on peer_, and what peer_ sends is read from the port and handed
// over by channel_receive.
class PeerChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(peer_.open(), 0);
        // Port 0 lets the system pick a free port; local_addr reads back which one, for the
        // candidate and the checks below.
        ASSERT_EQ(peer_.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(peer_.local_addr(&peer_addr_), 0);
        channel_.start();
        ASSERT_EQ(channel_.ports().size(), 1u);
        // A raw pointer into the channel's own ports; it stays valid only while channel_ lives.
        port_ = channel_.ports()[0].get();
        remote_.addr = peer_addr_;
        remote_.username = "remoteusername00";
        remote_.password = "remotepassword00";
        channel_.add_remote_candidate(remote_);
    }

    // The next STUN message the test's peer socket receives.
    p2p::STUN_MESSAGE peer_receive() {
        // EXPECT rather than ASSERT because gtest's ASSERT needs a void function; a failure is
        // recorded and a default message returned.
        p2p::STUN_MESSAGE m;
        char buf[2048];
        EXPECT_EQ(peer_.wait_readable(2000), 1);
        long n = peer_.recv(buf, sizeof(buf));
        EXPECT_EQ(p2p::stun_read(buf, static_cast<std::size_t>(n), &m), 0);
        return m;
    }
    void peer_send(const p2p::STUN_MESSAGE& m) {
        std::string b = p2p::stun_write(m);
        // Sent to the channel's port, where channel_receive then picks it up.
        peer_.send_to(b.data(), b.size(), port_->address);
    }
    // Hands what reached the channel's port to the channel.
    void channel_receive() {
        char buf[2048];
        ASSERT_EQ(port_->sock.wait_readable(2000), 1);
        platform::UdpAddr from;
        // The sender's address goes to the channel too, since it decides which pair, if any, a
        // datagram belongs to.
        long n = port_->sock.recv(buf, sizeof(buf), &from);
        channel_.on_datagram(port_, reinterpret_cast<const std::uint8_t*>(buf),
                             static_cast<std::size_t>(n), from);
    }
    // With one port and one remote candidate the channel holds one pair; at() throws
    // std::out_of_range if there is none.
    const p2p::CandidatePair& connection() { return *channel_.connections().at(0); }

    FakeHost host_;
    // Built from host_, so host_ must stay declared above it: members are constructed in
    // declaration order.
    p2p::P2PSession channel_{host_, 7, 1};
    platform::UdpSocket peer_;
    platform::UdpAddr peer_addr_;
    p2p::PeerPort* port_ = nullptr;
    P2P_CANDIDATE remote_;
};

TEST_F(PeerChecks, ACheckCarriesBothUsernamesAndThePeersPasswordAndAnAnswerMakesTheLinkReady) {
    // The first tick sends a check to the remote candidate, which peer_receive then reads.
    channel_.tick();
    p2p::STUN_MESSAGE ping = peer_receive();
    EXPECT_EQ(ping.type, p2p::STUN_BINDING_REQUEST);
    // An outgoing check names the remote's username first and this channel's second, and carries
    // the remote's password.
    EXPECT_EQ(ping.username, remote_.username + channel_.username());
    EXPECT_EQ(ping.password, remote_.password);
    EXPECT_NE(ping.transaction, "0000000000000000");

    p2p::STUN_MESSAGE ok;
    ok.type = p2p::STUN_BINDING_RESPONSE;
    ok.transaction = ping.transaction;
    ok.has_mapped = true;
    // The answer reports the port's own address as the one seen, as a STUN server would.
    ok.mapped = port_->address;
    host_.now_ += 30;
    peer_send(ok);
    channel_receive();
    EXPECT_TRUE(connection().state.writable());
    EXPECT_EQ(connection().state.rtt(), 30u);
    EXPECT_TRUE(channel_.ready());
    EXPECT_EQ(host_.ready_changes, 1);
    EXPECT_EQ(channel_.best(), &connection());
}

TEST_F(PeerChecks, ErrorAnswersActOnTheConnectionByTheirCode) {
    // Each round first makes the pair writable, then answers the next check with the code: 401,
    // 420, 430 and 500 leave it writable and the link ready, while 400, 432 and 600 put it in
    // timeout and the link stops being ready.
    const std::pair<int, P2P_WRITE_STATE> table[] = {
        {401, P2P_WRITE_STATE::writable}, {420, P2P_WRITE_STATE::writable},
        {430, P2P_WRITE_STATE::writable}, {500, P2P_WRITE_STATE::writable},
        {400, P2P_WRITE_STATE::timeout},  {432, P2P_WRITE_STATE::timeout},
        {600, P2P_WRITE_STATE::timeout},
    };
    for (const auto& [code, state] : table) {
        // Writable first, through an answer to a check.
        host_.now_ += 10000;
        channel_.tick();
        p2p::STUN_MESSAGE ping = peer_receive();
        p2p::STUN_MESSAGE ok;
        ok.type = p2p::STUN_BINDING_RESPONSE;
        ok.transaction = ping.transaction;
        peer_send(ok);
        channel_receive();
        // ASSERT, so that an error code is never judged from a pair that did not start writable.
        ASSERT_TRUE(connection().state.writable()) << code;

        host_.now_ += 10000;
        channel_.tick();
        ping = peer_receive();
        p2p::STUN_MESSAGE e;
        e.type = p2p::STUN_BINDING_ERROR_RESPONSE;
        e.transaction = ping.transaction;
        e.error_code = code;
        e.reason = p2p::stun_reason(code);
        peer_send(e);
        channel_receive();
        EXPECT_EQ(connection().state.write_state(), state) << code;
        EXPECT_EQ(channel_.ready(), state == P2P_WRITE_STATE::writable) << code;
    }
}

TEST_F(PeerChecks, APortAnswersOnlyChecksWithItsChannelsCredentials) {
    struct Case {
        const char* what;
        std::function<void(p2p::STUN_MESSAGE&)> change;
        int error;  // 0: a success answer
    };
    // An incoming check names the receiving channel first, the reverse of the order the channel's
    // own checks use.
    const std::string good_user = channel_.username() + remote_.username;
    const Case cases[] = {
        {"valid", [](p2p::STUN_MESSAGE&) {}, 0},
        {"no username", [](p2p::STUN_MESSAGE& m) { m.has_username = false; }, 432},
        {"another channel's username",
         [](p2p::STUN_MESSAGE& m) { m.username = "someoneelse00000" + m.username.substr(16); },
         401},
        {"only this channel's username",
         [&](p2p::STUN_MESSAGE& m) { m.username = channel_.username(); }, 401},
        {"wrong password", [](p2p::STUN_MESSAGE& m) { m.password = "guess"; }, 401},
        {"no password", [](p2p::STUN_MESSAGE& m) { m.has_password = false; }, 401},
        {"an attribute it must understand", [](p2p::STUN_MESSAGE& m) { m.unknown = {0x0025}; },
         420},
    };
    for (const Case& c : cases) {
        p2p::STUN_MESSAGE req;
        req.type = p2p::STUN_BINDING_REQUEST;
        // A fresh transaction per case lets each answer be matched to its check.
        p2p::stun_new_transaction(&req);
        req.has_username = true;
        req.username = good_user;
        req.has_password = true;
        req.password = channel_.password();
        c.change(req);
        std::string bytes = p2p::stun_write(req);
        if (!req.unknown.empty()) {
            // stun_write lists unknown types only in error answers: add one by hand.
            P2pWriter a;
            // Type 0x0025 with length 0: a type below 0x8000, which STUN treats as one the
            // receiver must understand.
            a.u16(0x0025);
            a.u16(0);
            bytes += a.bytes();
            // Byte 3 is the low byte of the STUN length field, which counts the bytes after the
            // 20-byte header; it is rewritten after appending so that the 4 added bytes are
            // included.
            bytes[3] = static_cast<char>(bytes.size() - 20);
        }
        peer_.send_to(bytes.data(), bytes.size(), port_->address);
        channel_receive();
        p2p::STUN_MESSAGE answer;
        // The channel's own checks may come first: skip them.
        do {
            // The channel keeps sending its own checks to peer_, so requests are skipped until an
            // answer arrives.
            answer = peer_receive();
        } while (answer.type == p2p::STUN_BINDING_REQUEST);
        EXPECT_EQ(answer.transaction, req.transaction) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(answer.type, p2p::STUN_BINDING_RESPONSE) << c.what;
            EXPECT_TRUE(answer.has_mapped);
            // The mapped address echoes where the check came from, so its port is peer_'s.
            EXPECT_EQ(answer.mapped.port, peer_addr_.port) << "the address the check came from";
            EXPECT_TRUE(connection().state.readable()) << "a valid check is a sign of life";
        } else {
            EXPECT_EQ(answer.type, p2p::STUN_BINDING_ERROR_RESPONSE) << c.what;
            EXPECT_EQ(answer.error_code, c.error) << c.what;
            EXPECT_EQ(answer.reason, p2p::stun_reason(c.error)) << c.what;
        }
    }
}

// Another client may draw its credentials empty or long: its checks carry
// them, and this side's checks towards it carry them back.
TEST(PeerCredentials, APeerWithEmptyOrLongCredentialsIsCheckedAndAnswered) {
    // Each size gets its own host, channel and socket, so nothing carries over from one size to
    // the next.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}}) {
        FakeHost host;
        p2p::P2PSession channel(host, 7, 1);
        platform::UdpSocket peer;
        platform::UdpAddr peer_addr;
        ASSERT_EQ(peer.open(), 0);
        ASSERT_EQ(peer.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(peer.local_addr(&peer_addr), 0);
        channel.start();
        ASSERT_EQ(channel.ports().size(), 1u);
        p2p::PeerPort* port = channel.ports()[0].get();
        P2P_CANDIDATE remote;
        remote.addr = peer_addr;
        remote.username.assign(size, 'u');
        remote.password.assign(size, 'p');
        channel.add_remote_candidate(remote);

        char buf[2048];
        // ASSERT inside a lambda only leaves the lambda, not the test; the caller still uses the
        // message afterwards.
        auto peer_receive = [&](p2p::STUN_MESSAGE* m) {
            ASSERT_EQ(peer.wait_readable(2000), 1);
            long n = peer.recv(buf, sizeof(buf));
            ASSERT_EQ(p2p::stun_read(buf, static_cast<std::size_t>(n), m), 0);
        };
        channel.tick();
        p2p::STUN_MESSAGE ping;
        peer_receive(&ping);
        EXPECT_EQ(ping.type, p2p::STUN_BINDING_REQUEST) << size;
        EXPECT_EQ(ping.username, remote.username + channel.username()) << size;
        EXPECT_TRUE(ping.has_password);
        EXPECT_EQ(ping.password, remote.password) << size;

        p2p::STUN_MESSAGE check;
        check.type = p2p::STUN_BINDING_REQUEST;
        p2p::stun_new_transaction(&check);
        check.has_username = true;
        // The username order and password an incoming check must have for this channel to answer
        // it with success.
        check.username = channel.username() + remote.username;
        check.has_password = true;
        check.password = channel.password();
        const std::string bytes = p2p::stun_write(check);
        peer.send_to(bytes.data(), bytes.size(), port->address);
        ASSERT_EQ(port->sock.wait_readable(2000), 1);
        platform::UdpAddr from;
        long n = port->sock.recv(buf, sizeof(buf), &from);
        channel.on_datagram(port, reinterpret_cast<const std::uint8_t*>(buf),
                            static_cast<std::size_t>(n), from);
        p2p::STUN_MESSAGE answer;
        // Skips the channel's own checks, as in the fixture's credential test.
        do {
            peer_receive(&answer);
        } while (answer.type == p2p::STUN_BINDING_REQUEST);
        EXPECT_EQ(answer.type, p2p::STUN_BINDING_RESPONSE) << size;
        EXPECT_EQ(answer.transaction, check.transaction);
    }
}

TEST_F(PeerChecks, DataMessagesAreTakenOnlyFromAPairsRemoteAddress) {
    // Sent first from peer_, whose address the remote candidate and so the pair name; it is passed
    // up, and data becomes 1.
    const std::string data = p2p_test::sample_request(1, 0);
    peer_.send_to(data.data(), data.size(), port_->address);
    channel_receive();
    EXPECT_EQ(host_.data, 1);
    // Same loopback IP but another port, so no pair's remote address matches it.
    platform::UdpSocket stranger;
    ASSERT_EQ(stranger.open(), 0);
    ASSERT_EQ(stranger.bind({0x7f000001, 0}), 0);
    stranger.send_to(data.data(), data.size(), port_->address);
    channel_receive();
    EXPECT_EQ(host_.data, 1) << "an address no connection leads to";
}

}  // namespace
