// Two sessions in one process, both logged in at the stand-in session server
// (tarvo_sessionsvr), with their peer transports replaced by the in-memory
// one: A is the proxy's session with the resource list's handlers and shares
// a finished video; B asks its session for the video's first 2 MiB, learns
// from the server that A holds it and fetches it from A.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "acl_msg.h"
#include "mem_links.h"
#include "p2p_resource.h"
#include "p2p_session.h"
#include "session.h"
#include "sessionsvr_process.h"
#include "test_support.h"
#include "transfer_side.h"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSize = 2 * 1048576;

using p2p_test::FetchedBytes;

void on_login(std::uint16_t state, std::uint32_t id) {
    g_client.client_id = id;
    g_client.login_state = state;
}

TEST(TransferSession, VideoSharedByOneSessionIsFetchedByAnother) {
    tarvo_test::TempDir dir;
    p2p_test::SessionServerProcess svr(dir.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    const std::string log = dir.file("p2p.log");
    acl_msg_open(log.c_str(), "log");
    acl_debug_init("73:2;74:4");
    FetchedBytes::reset(kSize);

    // A: the proxy's side, sharing one finished video of 3 MB.
    const std::string content = tarvo_test::pattern_bytes(3000000, 11);
    const std::string file = dir.file("video.flv");
    tarvo_test::write_file(file, content);
    _init_client(dir.str().c_str(), 1000, nullptr);
    g_client.app_dir = dir.folder();
    g_client.callbacks.on_login = on_login;
    ASSERT_EQ(p2p_client_register(svr.ip().c_str(), svr.port()), 0);
    ASSERT_TRUE(tarvo_test::wait_until([] { return g_client.login_state == 0; }, 20s));
    std::uint64_t rid = 0;
    ASSERT_EQ(resource_id_build(content.data(), P2P_RESOURCE_ID_SOURCE,
                                static_cast<std::int64_t>(content.size()), &rid),
              0);
    ASSERT_EQ(resource_add(rid, file.c_str(), "caption", content.size()), 0);
    const std::uint32_t a_id = Session_ClientId();
    ASSERT_TRUE(svr.wait_for("add", "id=" + std::to_string(a_id)));
    std::shared_ptr<p2p::Session> a = p2p::session_current();
    ASSERT_NE(a, nullptr);

    {
        // B: another client of the same server.
        p2p::Session b(svr.ip(), svr.port(),
                       P2P_SESSION_CALLBACKS{nullptr, FetchedBytes::on_received, nullptr});
        b.login(0);
        ASSERT_TRUE(tarvo_test::wait_until([&] { return b.logged_in(); }, 20s));
        ASSERT_NE(b.client_id(), a_id);

        // The network goes before the sessions: its thread calls into them.
        p2p_test::MemNet net;
        a->set_peer_links(net.endpoint(a_id, a.get()));
        b.set_peer_links(net.endpoint(b.client_id(), &b));

        P2P_DATA_REQUEST req{rid, 0, kSize};
        ASSERT_EQ(b.get_rc_data(rid, req), 0);
        ASSERT_TRUE(tarvo_test::wait_until(
            [] { return FetchedBytes::done || FetchedBytes::failures > 0; }, 60s));
        EXPECT_EQ(FetchedBytes::failures, 0);
        ASSERT_TRUE(FetchedBytes::done);
        EXPECT_TRUE(FetchedBytes::got == content.substr(0, kSize)) << "the fetched bytes differ";
        EXPECT_EQ(b.peers_of(rid), std::vector<std::uint32_t>{a_id});
        // An answer later than the resend wait (this machine paused) makes B
        // ask for its piece again: on a network that loses nothing A serves
        // every request B sent, and B takes each piece once and ignores the
        // other answers. Answers may still be on their way: wait for them.
        P2P_TRANSFER_STATS sa{}, sb{};
        EXPECT_TRUE(tarvo_test::wait_until(
            [&] {
                sb = b.transfer_stats();
                return Session_TransferStats(&sa) == 0 && sa.served == sb.requests + sb.resends &&
                       sb.pieces + sb.ignored == sa.served;
            },
            10s))
            << "served " << sa.served << ", asked " << sb.requests << " + " << sb.resends
            << ", taken " << sb.pieces << " + ignored " << sb.ignored;
        EXPECT_EQ(sb.bytes, kSize);
        EXPECT_EQ(sb.pieces, (kSize + 999) / 1000);
        EXPECT_GE(sa.served_bytes, kSize);

        // The next range of the same record: 0 and fetched the same way.
        FetchedBytes::reset(3000000);
        P2P_DATA_REQUEST tail{rid, 2900000, 100000};
        ASSERT_EQ(b.get_rc_data(rid, tail), 0);
        ASSERT_TRUE(tarvo_test::wait_until(
            [] { return FetchedBytes::done || FetchedBytes::failures > 0; }, 60s));
        EXPECT_EQ(FetchedBytes::got.substr(2900000), content.substr(2900000));
        a->set_peer_links(nullptr);
    }
    a.reset();
    Session_Close();

    // A's log shows each request it served, and the list's handler reading it.
    const std::string text = tarvo_test::read_file(log);
    EXPECT_NE(text.find("serve rc " + std::to_string(rid) + " to "), std::string::npos);
    EXPECT_NE(text.find("request rc id is " + std::to_string(rid)), std::string::npos);
    acl_debug_end();
    acl_msg_close();
}

}  // namespace
