// The named mutex and the message endpoint: the desktop program's "one of
// me" guard and its twin of window messages from other programs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/message_endpoint.h"
#include "platform/named_mutex.h"
#include "platform/runtime_folder.h"
#include "test_support.h"

namespace {

// Sends `text` as one datagram to the socket file `path`; 0, or -1.
int send_datagram(const std::string& path, const std::string& text) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its closing NUL, so a path of sizeof sun_path bytes or more
    // is refused with -1 before a socket is made.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    // One datagram carries the whole text; a send of fewer bytes than the text counts as a failure
    // below, after the socket is closed either way.
    ssize_t n =
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// Each test points XDG_RUNTIME_DIR at a fresh temporary folder, so mutex and endpoint names of one
// test never meet another's; TearDown unsets the variable rather than restoring an earlier value.
class DesktopServices : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    tarvo_test::TempDir dir;
};

// create returns 0 to the one that gets the name, 1 while another holds it (leaving held() false),
// and -1 with errno EINVAL for a name with a slash, which cannot be one file.
TEST_F(DesktopServices, NamedMutexHasOneHolder) {
    platform::NamedMutex first, second;
    EXPECT_EQ(first.create("QlProxy"), 0);
    EXPECT_EQ(second.create("QlProxy"), 1) << "already exists";
    EXPECT_FALSE(second.held());
    first.close();
    EXPECT_EQ(second.create("QlProxy"), 0) << "a released name is free again";
    // The lock file stays in the runtime folder's "tarvo" subfolder after close; only its lock is
    // released.
    EXPECT_TRUE(std::filesystem::exists(dir.str() + "/tarvo/QlProxy.mutex"));
    platform::NamedMutex bad;
    EXPECT_EQ(bad.create("a/b"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(DesktopServices, NamedMutexOfADeadHolderIsFree) {
    // Another process holds the lock file, then dies with it.
    platform::ChildProcess holder;
    std::string lock = platform::runtime_folder() + "QlProxy.mutex";
    // The shell opens the lock path ($0) on descriptor 9, takes flock on it, then execs sleep,
    // which inherits descriptor 9 and so keeps the lock while it runs.
    ASSERT_EQ(holder.start({"/bin/sh", "-c", "exec 9>\"$0\"; flock 9; exec sleep 300", lock}), 0);
    platform::NamedMutex m;
    // Polled, because the child takes its lock some time after start returns.
    ASSERT_TRUE(tarvo_test::wait_until([&] { return m.create("QlProxy") == 1; }));
    // When the holder dies its descriptor closes and the kernel drops the flock, so the file left
    // behind does not block create.
    holder.stop();
    EXPECT_EQ(m.create("QlProxy"), 0);
}

TEST_F(DesktopServices, EndpointReceivesPostedNumbers) {
    platform::MessageEndpoint ep;
    ASSERT_EQ(ep.open("TQlProxyMain"), 0);
    platform::MessageEndpoint again;
    EXPECT_EQ(again.open("TQlProxyMain"), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    int msg = 0;
    // A timeout of 0 returns at once: 0 when nothing waits, 1 when a message was taken.
    EXPECT_EQ(ep.receive(&msg, 0), 0) << "nothing yet";
    ASSERT_EQ(platform::message_post("TQlProxyMain", platform::WM_USER_BASE + 1), 0);
    ASSERT_EQ(ep.receive(&msg, 10000), 1);
    EXPECT_EQ(msg, 1025);
    ep.close();
    // Once the endpoint is closed nothing listens under the name, so posting fails with -1.
    EXPECT_EQ(platform::message_post("TQlProxyMain", 1025), -1) << "nobody listens";
    EXPECT_EQ(again.open("TQlProxyMain"), 0) << "the name is free after close";
}

TEST_F(DesktopServices, EndpointReceivesAMessageWithItsParameters) {
    platform::MessageEndpoint ep;
    ASSERT_EQ(ep.open("TQlForm_Update"), 0);
    ASSERT_EQ(platform::message_post("TQlForm_Update", 1026, 6, 0), 0);
    int msg = 0;
    long w = -1, l = -1;
    ASSERT_EQ(ep.receive(&msg, 10000, &w, &l), 1);
    EXPECT_EQ(msg, 1026);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(l, 0);
    // A bare number has parameters 0; texts of another shape are dropped.
    ASSERT_EQ(platform::message_post("TQlForm_Update", 1025), 0);
    ASSERT_EQ(ep.receive(&msg, 10000, &w, &l), 1);
    EXPECT_EQ(msg, 1025);
    EXPECT_EQ(w, 0);
    // The endpoint listens on the socket file NAME.msg in the runtime folder; raw datagrams sent
    // there test texts that message_post would never produce.
    std::string path = platform::runtime_folder() + "TQlForm_Update.msg";
    // Accepted text is exactly "message w l" with single blanks and numbers; these have two
    // fields, four fields, a double blank, a non-number and a trailing blank, and each is dropped,
    // so receive returns 0 at its timeout.
    for (const char* stray : {"1026 6", "1026 6 0 1", "1026  6 0", "1026 x 0", "1026 6 0 "}) {
        SCOPED_TRACE(stray);
        ASSERT_EQ(send_datagram(path, stray), 0);
        EXPECT_EQ(ep.receive(&msg, 200, &w, &l), 0);
    }
}

}  // namespace
