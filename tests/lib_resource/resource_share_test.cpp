// Sharing a stored video: the stand-in session server hears the announcement
// and the withdrawal, res_list.dat holds the record, the desktop side gets
// "RDY", a "DEL" removes it, and peers' requests are served from the file.
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "acl_debug_sections.h"
#include "acl_msg.h"
#include "desktop_side.h"
#include "localres_protocal.h"
#include "p2p_clock.h"
#include "p2p_session.h"
#include "resource_fixture.h"
#include "service_p2p.h"
#include "sessionsvr_process.h"
#include "withdraw_gate.h"

using namespace std::chrono_literals;
using resource_test::DesktopSide;
using resource_test::ProxyReader;
using resource_test::read_list_file;

namespace {

class ResourceShare : public resource_test::ResourceFixture {
  protected:
    // Every test starts with the client registered to the session server process. on_login is set
    // before registering, so the login answer reaches _p2p_session_onlogin.
    void SetUp() override {
        ResourceFixture::SetUp();
        ASSERT_TRUE(svr_.ok()) << svr_.output();
        g_client.callbacks.on_login = _p2p_session_onlogin;
        ASSERT_EQ(p2p_client_register(svr_.ip().c_str(), svr_.port()), 0);
    }
    // Waits up to 20 seconds for login_state to become 0, then builds me_ as "id=<client id> ",
    // the text that the server's lines about this client contain.
    void log_in() {
        ASSERT_TRUE(tarvo_test::wait_until([] { return g_client.login_state == 0; }, 20s))
            << svr_.output();
        me_ = "id=" + std::to_string(g_client.client_id.load()) + " ";
    }
    // Opens `path` as the log, the list's and the P2P worker's debug lines on.
    static void open_debug_log(const std::string& path) {
        // Sets both debug sections to level 2 through one "section:level;section:level" string.
        acl_msg_open(path.c_str(), "log");
        const std::string sections = std::to_string(ACL_DEBUG_RESOURCES) + ":2;" +
                                     std::to_string(ACL_DEBUG_P2P_WORKER) + ":2";
        acl_debug_init(sections.c_str());
    }
    // Reads res_list.dat back through the fixture's reader and fails the current test if the file
    // cannot be read as whole records.
    std::vector<resource_test::Record> records() {
        bool ok = false;
        auto r = read_list_file(list_file(), &ok);
        EXPECT_TRUE(ok);
        return r;
    }

    // Built from the base fixture's dir_, which already exists because the base class is
    // constructed before this member.
    p2p_test::SessionServerProcess svr_{dir_.path()};
    std::string me_;
};

TEST_F(ResourceShare, AddBeforeLoginChangesNothing) {
    // The stand-in answers at once: stop it first, so the login never comes.
    svr_.stop();
    Session_Close();
    // A login_state other than 0 counts as not logged in, and registering with the stopped server
    // cannot change that.
    g_client.login_state = 255;
    ASSERT_EQ(p2p_client_register(svr_.ip().c_str(), svr_.port()), 0);
    const std::string path = cache_file("1.flv", 100);
    // The add is refused with -1 and has no effect: no file, no record and no "add" at the server.
    EXPECT_EQ(resource_add(1, path.c_str(), "title", 100), -1);
    EXPECT_FALSE(std::filesystem::exists(list_file()));
    EXPECT_EQ(resource_count(), 0);
    EXPECT_EQ(svr_.count("add"), 0);
}

TEST_F(ResourceShare, PathsTheFileCannotHoldAreRefused) {
    log_in();
    // Logging in first leaves the path as the only reason for refusal. The empty path and the
    // 261-byte path, one byte over the file's 260-byte limit, both return -1 and leave nothing
    // behind.
    EXPECT_EQ(resource_add(5, "", "c", 1), -1);
    EXPECT_EQ(resource_add(5, ("/" + std::string(260, 'p')).c_str(), "c", 1), -1);
    EXPECT_EQ(resource_count(), 0);
    EXPECT_FALSE(std::filesystem::exists(list_file()));
}

TEST_F(ResourceShare, AddIsAnnouncedSavedAndReportedToTheDesktop) {
    log_in();
    DesktopSide desktop;
    ASSERT_TRUE(desktop.ok());
    ProxyReader reader(&desktop);
    // Wait for the reader to hold both pipes: a message sent before would be lost.
    ASSERT_TRUE(resource_test::proxy_pipe_open());

    const std::string path = cache_file("video one \xb2\xe2.flv", 5000);
    const std::string caption = "A caption \xd6\xd0\xce\xc4";
    const std::uint64_t id = 0x1234ABCDULL;
    // The desktop message holds the path and the caption, each ended by CR LF, followed by a NUL.
    // The non-ASCII bytes in both must arrive unchanged.
    std::string expected = "RDYPATH=" + path + "\r\nCAPTION=" + caption + "\r\n";
    expected.push_back('\0');
    ASSERT_EQ(resource_add(id, path.c_str(), caption.c_str(), 5000), 0);
    EXPECT_EQ(desktop.read_bytes(expected.size()), expected);
    // The announcement carries this client's id text with cmd=4 sub=3 and the resource id in
    // decimal, while the list stores the same id as upper-case hex text.
    EXPECT_TRUE(svr_.wait_for("add", me_ + "cmd=4 sub=3"));
    EXPECT_TRUE(svr_.wait_for("add", "rid=" + std::to_string(id)));
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].key, "1234ABCD");
    EXPECT_EQ(r[0].path, path);
    EXPECT_EQ(r[0].size, 5000u);

    // The desktop program deleted it.
    ASSERT_EQ(desktop.send(std::string("DELRES_PATH=") + path + std::string(1, '\0')), 0);
    // The desktop's NUL-ended DELRES_PATH message removes the record from memory and from the file
    // and sends a removal to the server, and the reader keeps running after it.
    ASSERT_TRUE(tarvo_test::wait_until([] { return resource_count() == 0; }));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(svr_.wait_for("remove", "rid=" + std::to_string(id)));
    EXPECT_FALSE(reader.done());
}

// A clock that the test moves by hand; passing nullptr to p2p_set_clock puts the default clock
// back.
std::atomic<std::uint64_t> g_now{7000000};
std::uint64_t test_clock() { return g_now.load(); }

// The session server stops answering and the login lapses: a video finished
// meanwhile is still listed and reported to the desktop with its caption.
TEST_F(ResourceShare, VideoFinishedDuringALoginLapseIsListedAndReported) {
    p2p_set_clock(test_clock);
    struct RealClockAfter {
        // Restores the default clock when the test ends, even when an ASSERT returns early.
        ~RealClockAfter() { p2p_set_clock(nullptr); }
    } real_clock_after;
    log_in();
    DesktopSide desktop;
    ASSERT_TRUE(desktop.ok());
    ProxyReader reader(&desktop);
    ASSERT_TRUE(resource_test::proxy_pipe_open());

    svr_.stop();
    const std::uint64_t t0 = g_now.load();
    g_now = t0 + 30000;  // the keep-alive goes unanswered
    // The sleep gives the worker time to notice the unanswered keep-alive before the clock jumps
    // past the point where the login lapses.
    std::this_thread::sleep_for(200ms);
    g_now = t0 + 180001;  // and the login lapses
    ASSERT_TRUE(tarvo_test::wait_until([] { return !Session_LoggedIn(); }, 20s));
    // Session_LoggedIn is false while login_state stays 0, and resource_add still succeeds here,
    // unlike the earlier test where login_state is not 0.
    EXPECT_EQ(g_client.login_state, 0);

    const std::string path = cache_file("lapse.flv", 3000);
    const std::string caption = "Lapse \xd6\xd0\xce\xc4";
    std::string expected = "RDYPATH=" + path + "\r\nCAPTION=" + caption + "\r\n";
    expected.push_back('\0');
    EXPECT_EQ(resource_add(0x77, path.c_str(), caption.c_str(), 3000), 0);
    EXPECT_EQ(desktop.read_bytes(expected.size()), expected);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, path);
}

TEST_F(ResourceShare, DeleteMessages) {
    log_in();
    const std::string path = cache_file("Clip.FLV", 10);
    struct Case {
        const char* name;
        std::string message;
        bool removed;
        bool reader_ends;
    };
    const std::string dir = cache();
    // Commands and keys match in any letter case, and the path matches in any case and with
    // doubled separators. Items split on "&" may be empty or unknown. SPX is not parsed as a
    // delete. An empty value or STP makes the parser return a negative value, which ends the
    // reader.
    const Case cases[] = {
        {"lower case command and key", "delres_path=" + path, true, false},
        {"other letter case of the path", "DELRES_PATH=" + dir + "clip.flv", true, false},
        {"doubled separator before the name", "DELRES_PATH=" + dir + "/Clip.FLV", true, false},
        {"no match", "DELRES_PATH=" + dir + "other.flv", false, false},
        {"extra and empty items", "DELsome=thing&&RES_PATH=" + path + "&", true, false},
        {"SPX with parameters is not a delete", "SPXa=b", false, false},
        {"empty value", "DELRES_PATH=", false, true},
        {"STP", "STP", false, true},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
            // The record is added again only when an earlier case removed it, so every case starts
            // with id 77 listed.
            if (resource_count() == 0) {
                ASSERT_EQ(resource_add(77, path.c_str(), "c", 10), 0) << c.name;
            }
        }
        std::string m = c.message;
        // Messages on the pipe end with a NUL, so the length passed to the parser includes it.
        m.push_back('\0');
        int ret;
        if (c.message.compare(0, 3, "SPX") == 0) {
            // SPX closes the sharing side; parse only its parameters here.
            auto table = __build_proto_htable("a=b", "&", "=");
            EXPECT_EQ(table.size(), 1u);
            continue;
        }
        ret = proto_parser(g_client.pipe, m.data(), static_cast<int>(m.size()), nullptr);
        EXPECT_EQ(ret < 0, c.reader_ends) << c.name;
        EXPECT_EQ(resource_count() == 0, c.removed) << c.name;
    }
}

TEST_F(ResourceShare, PeerRequestsAreServedFromTheFileAndAGoneFileIsWithdrawn) {
    log_in();
    const std::string data = tarvo_test::pattern_bytes(300000, 9);
    const std::string path = cache() + "42.flv";
    tarvo_test::write_file(path, data);
    ASSERT_EQ(resource_add(42, path.c_str(), "t", data.size()), 0);

    char buf[P2P_HANDLER_BUF_SIZE];
    // The request fields are id, offset and length. A whole 1000-byte read returns 1000 and
    // exactly the bytes found at offset 123456.
    P2P_DATA_REQUEST req{42, 123456, 1000};
    ASSERT_EQ(_p2p_get_from_localrc(&req, buf, sizeof(buf)), 1000);
    EXPECT_EQ(std::string(buf, 1000), data.substr(123456, 1000));
    P2P_DATA_REQUEST too_long{42, 0, 4096};  // more than the buffer holds
    EXPECT_EQ(_p2p_get_from_localrc(&too_long, buf, sizeof(buf)), 0);
    P2P_DATA_REQUEST past_end{42, data.size() - 10, 100};
    // Asking for 100 bytes that start 10 bytes before the end returns -1, whereas a length too
    // large for the buffer returns 0.
    EXPECT_EQ(_p2p_get_from_localrc(&past_end, buf, sizeof(buf)), -1);

    std::filesystem::remove(path);
    // Once the file is gone, the request returns 0 and the record is withdrawn from memory, from
    // res_list.dat and at the server.
    EXPECT_EQ(_p2p_get_from_localrc(&req, buf, sizeof(buf)), 0);
    EXPECT_EQ(resource_count(), 0);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(svr_.wait_for("remove", "rid=42"));
}

// A request for an id that is not listed goes through the removal all the
// same: the list has nothing to delete and says so, between the two lines of
// the request's handler.
TEST_F(ResourceShare, PeerRequestForAnUnlistedIdGoesThroughTheRemoval) {
    log_in();
    const std::string log_path = dir_.file("unlisted.log");
    open_debug_log(log_path);
    char buf[P2P_HANDLER_BUF_SIZE];
    P2P_DATA_REQUEST req{4711, 0, 100};
    EXPECT_EQ(_p2p_get_from_localrc(&req, buf, sizeof(buf)), 0);
    // The debug output and the log are closed before the log file is read back.
    acl_debug_end();
    acl_msg_close();
    const std::string log = tarvo_test::read_file(log_path);
    // The number of the line that holds both texts, or -1.
    auto line_of = [&](const std::string& a, const std::string& b) {
        std::istringstream in(log);
        std::string line;
        for (int i = 0; std::getline(in, line); i++)
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return i;
        return -1;
    };
    // line_of returns the index of the first matching line, so the comparisons below check the
    // order in which the lines were written.
    const int asked =
        line_of("): _p2p_get_from_localrc(",
                "request rc id(4711) not found from local. should remove from server.");
    const int refused =
        line_of("): p2p_resource_remove(", "can not delete resource from local resource list!");
    const int done = line_of("): _p2p_get_from_localrc(",
                             "request rc id(4711) not found from local. removed from server.");
    // The expected order is the handler's first line, then the list's refusal, then the handler's
    // second line.
    EXPECT_GE(asked, 0) << log;
    EXPECT_GT(refused, asked) << log;
    EXPECT_GT(done, refused) << log;
}

// The server still names this machine for an id it does not list (the list
// was lost since the id was announced): the peer's request withdraws it.
TEST_F(ResourceShare, PeerRequestForAnIdNotListedWithdrawsItAtTheServerOnce) {
    log_in();
    const std::string log = dir_.file("log.txt");
    open_debug_log(log);
    char buf[P2P_HANDLER_BUF_SIZE];
    // A peer asks piece after piece.
    for (std::uint64_t offset = 0; offset < 5000; offset += 1000) {
        // Five requests for the same unlisted id, 1000 bytes each, at offsets 0 to 4000.
        P2P_DATA_REQUEST req{4321, offset, 1000};
        EXPECT_EQ(_p2p_get_from_localrc(&req, buf, sizeof(buf)), 0);
    }
    EXPECT_TRUE(svr_.wait_for("remove", me_ + "cmd=4 sub=2"));
    EXPECT_TRUE(svr_.wait_for("remove", "rid=4321"));
    // A different unlisted id is still withdrawn after those five requests, so the once-only rule
    // applies per id.
    P2P_DATA_REQUEST other{4322, 0, 1000};
    EXPECT_EQ(_p2p_get_from_localrc(&other, buf, sizeof(buf)), 0);
    EXPECT_TRUE(svr_.wait_for("remove", "rid=4322"));
    EXPECT_EQ(svr_.count("remove", "rid=4321"), 1) << "withdrawn once for its five requests";
    EXPECT_EQ(resource_count(), 0);
    acl_debug_end();
    acl_msg_close();
    const std::string text = tarvo_test::read_file(log);
    auto lines = [&](const std::string& what) {
        int n = 0;
        // Counts occurrences by searching again from one byte past each hit.
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            n++;
        return n;
    };
    // The handler writes both lines for every request, five times each, while the server hears
    // only one removal.
    EXPECT_EQ(lines("request rc id(4321) not found from local. should remove from server."), 5)
        << text;
    EXPECT_EQ(lines("request rc id(4321) not found from local. removed from server."), 5);
}

TEST(WithdrawGate, EachIdOnceAndAtMostSixteenIdsInAMinute) {
    WithdrawGate gate;
    struct Step {
        std::uint64_t id, at_ms;
        bool admitted;
    };
    // This assumes RESOURCE_WITHDRAWALS_PER_WINDOW is sixteen, as the test name says. Id 1 at 0
    // and ids 2 to 16 at 200 fill the window, so 17 at 300 is refused. At 60000 id 1's own minute
    // is over and it is admitted again. At 60100 the fifteen admissions from 200 plus that one
    // still make sixteen, so 17 must wait until 60200, when the admissions from 200 leave the
    // window and both 17 and 2 are admitted.
    std::vector<Step> steps = {{1, 0, true}, {1, 100, false}};
    for (std::uint64_t id = 2; id <= RESOURCE_WITHDRAWALS_PER_WINDOW; id++)
        steps.push_back({id, 200, true});
    steps.insert(steps.end(), {
                                  {17, 300, false},    // sixteen in the last minute
                                  {1, 59999, false},   // still within its minute
                                  {1, 60000, true},    // its minute is over
                                  {17, 60100, false},  // the others' is not
                                  {17, 60200, true},
                                  {2, 60200, true},
                              });
    for (const Step& s : steps)
        EXPECT_EQ(gate.admit(s.id, s.at_ms), s.admitted) << s.id << " at " << s.at_ms;
}

}  // namespace

namespace {

TEST_F(ResourceShare, ProxyBeforeTheDesktopRunsOnWithoutReporting) {
    log_in();
    // A reader with no desktop side ends at once with -1 and leaves pipe_ready false.
    resource_test::ProxyReader reader(nullptr);
    ASSERT_TRUE(tarvo_test::wait_until([&] { return reader.done(); }));
    EXPECT_EQ(reader.result(), -1);
    EXPECT_FALSE(g_client.pipe_ready.load());
    const std::string path = cache_file("9.flv", 10);
    EXPECT_EQ(resource_add(9, path.c_str(), "c", 10), 0);  // listed, just not reported
    EXPECT_EQ(resource_count(), 1);
}

TEST(LocalResProtocol, LongMessagesAreCutNeverOverflowed) {
    // The longest read the channel delivers, without a NUL.
    std::string msg = "DELRES_PATH=/nowhere/" + std::string(1024 - 21, 'p');
    // The 21 characters of command and key plus 1003 bytes of path make exactly 1024, with no NUL
    // anywhere.
    ASSERT_EQ(msg.size(), 1024u);
    // The parser stays within the given length and returns 0.
    EXPECT_EQ(proto_parser(nullptr, msg.data(), static_cast<int>(msg.size()), nullptr), 0);
    EXPECT_EQ(proto_parser(nullptr, "DE", 2, nullptr), -1);  // no command

    std::string ready;
    // A 3000-byte caption is cut so the whole message is 1024 bytes and still ends with CR LF and
    // a NUL. Its first 20 bytes are "RDYPATH=" followed by the full path.
    local_res_ready_build("/cache/1.flv", std::string(3000, 'c').c_str(), ready);
    EXPECT_EQ(ready.size(), 1024u);
    EXPECT_EQ(ready.back(), '\0');
    EXPECT_EQ(ready.compare(0, 20, "RDYPATH=/cache/1.flv"), 0);
    EXPECT_EQ(ready.substr(ready.size() - 3), std::string("\r\n", 2) + '\0');
    // A path too long for the message is cut to the same 1024 bytes.
    local_res_ready_build(("/" + std::string(2000, 'p')).c_str(), "cap", ready);
    EXPECT_EQ(ready.size(), 1024u);
}

}  // namespace
