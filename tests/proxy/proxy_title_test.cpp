// Page title capture in a proxy run inside the test process (capture on)
// against a real nginx and curl: which pages leave a title for the next
// video, in which code page, and for how long (a clock seam steps the time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/proxy/harness.h"
#include "proxy/aio_proxy.h"
#include "proxy/html_title.h"
#include "store_http_harness.h"

namespace {

using namespace std::string_literals;
using proxy_test::curl;
using proxy_test::ScriptedServer;
using tarvo_test::write_file;

// "测试视频页" in UTF-8 and in GBK (code page 936).
const std::string kChineseUtf8 = "\xE6\xB5\x8B\xE8\xAF\x95\xE8\xA7\x86\xE9\xA2\x91\xE9\xA1\xB5";
const std::string kChineseGbk = "\xB2\xE2\xCA\xD4\xCA\xD3\xC6\xB5\xD2\xB3";
const std::string kFlash = "<embed type=\"application/x-shockwave-flash\" src=\"player.swf\">";

std::string page(const std::string& head_extra, const std::string& title, const std::string& body) {
    return "<html><head>" + head_extra + "<title>" + title + "</title></head><body>" + body +
           "</body></html>\n";
}

const std::string kTwoByte = "\xB2\xE2";  // "测" in GBK

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

std::atomic<time_t> g_now{0};
time_t test_clock() { return g_now.load(); }

// A page served in two writes 300 ms apart, the second one completing the
// name of the Flash type that the first one began. Without a length the
// body is read as it comes, so the proxy sees the two as two pieces.
void split_flash_page(platform::TcpSocket& s) {
    std::string head, body;
    if (!proxy_test::read_request(s, head, body)) return;
    const std::string first = page("", "split", "") + "<embed type=\"application/x-shockwa";
    const std::string second = "ve-flash\"></embed>\n";
    s.send_all("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.send_all(second);
}

struct World {
    tarvo_test::TempDir dir;
    std::unique_ptr<store_http_test::StoreNginx> nginx;
    std::unique_ptr<ScriptedServer> split;
    AIO_PROXY* proxy = nullptr;
    int proxy_port = 0;
};
World* g_world = nullptr;
AIO_PROXY* g_proxy = nullptr;  // never freed, as in the service

class TitleEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_world = new World;
        const std::string root = (g_world->dir.path() / "nginx" / "www").string();
        g_world->nginx = std::make_unique<store_http_test::StoreNginx>(
            g_world->dir.path() / "nginx", "2m",
            "    location /utf8/ { alias " + root + "/; charset utf-8; }\n" +
                "    location /missing/ { error_page 404 /flash404.html; }\n");
        ASSERT_TRUE(g_world->nginx->ok());
        g_world->split = std::make_unique<ScriptedServer>(split_flash_page);
        for (int attempt = 0; attempt < 5 && g_world->proxy == nullptr; ++attempt) {
            g_world->proxy_port = platform::free_loopback_port();
            std::string addr = "127.0.0.1:" + std::to_string(g_world->proxy_port);
            g_world->proxy = aio_proxy_create(addr.c_str(), 1);
        }
        ASSERT_NE(g_world->proxy, nullptr);
        g_proxy = g_world->proxy;
        ASSERT_EQ(aio_proxy_start(g_world->proxy), 0);
    }
    void TearDown() override {
        if (g_world->proxy) aio_proxy_stop(g_world->proxy);
        html_title_set_clock(nullptr);
        // The proxy stays allocated: the service never frees one.
        g_world->split.reset();
        g_world->nginx.reset();
        delete g_world;
    }
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new TitleEnvironment);

class PageTitles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_world, nullptr);
        ASSERT_NE(g_world->proxy, nullptr);
        html_title_set_clock(nullptr);
        drain();
    }
    void TearDown() override {
        html_title_set_clock(nullptr);
        drain();
    }
    static void drain() {
        char buf[HTML_TITLE_MAX];
        while (html_title_pop(buf, sizeof(buf)) == 0) {
        }
    }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(g_world->nginx->port()) + path;
    }
    static void serve(const std::string& name, const std::string& text) {
        write_file(g_world->nginx->root() / name, text);
    }
    // Fetches `u` through the proxy; true when curl succeeded.
    static bool fetch(const std::string& u, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"-o", "/dev/null", u});
        return curl(g_world->proxy_port, extra).status == 0;
    }
    // The newest title, or "(none)".
    static std::string pop() {
        char buf[HTML_TITLE_MAX];
        return html_title_pop(buf, sizeof(buf)) == 0 ? std::string(buf) : "(none)";
    }
};

TEST_F(PageTitles, WhichPagesLeaveATitleAndInWhichCodePage) {
    struct Case {
        const char* name;
        std::string path;  // what is fetched
        std::string file;  // the page nginx serves
        std::string text;
        std::string expected;  // the title taken next, or "(none)"
    };
    const std::string gbk_meta =
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">";
    const std::string far_head =
        "<meta name=\"filler\" content=\"" + std::string(2100, 'a') + "\">";
    const std::vector<Case> cases = {
        {"UTF-8 in Content-Type, Chinese title", "/utf8/utf8.html", "utf8.html",
         page("", kChineseUtf8, kFlash), kChineseGbk},
        {"GBK declared in a meta tag only", "/files/gbk.html", "gbk.html",
         page(gbk_meta, kChineseGbk, kFlash), kChineseGbk},
        {"a 404 page is never parsed", "/missing/gone.html", "flash404.html",
         page("", "gone", kFlash), "(none)"},
        {"title beyond the first 2047 bytes", "/files/far.html", "far.html",
         page(far_head, "far", kFlash), "(none)"},
        {"no Flash object: removed when the page ends", "/files/plain.html", "plain.html",
         page("", "plain", "no player here"), "(none)"},
        {"Flash only after 40960 bytes", "/files/late.html", "late.html",
         page("", "late", std::string(41000, 'x') + kFlash), "(none)"},
        {"advertising frame", "/files/ad.html", "ad.html", page("", "AliMama banner", kFlash),
         "(none)"},
        {"empty title", "/files/empty.html", "empty.html", page("", "", kFlash), "(none)"},
        {"not HTML", "/files/page.txt", "page.txt", page("", "text", kFlash), "(none)"},
        {"unquoted UTF-8 in a meta tag", "/files/meta.html", "meta.html",
         page("<meta charset=utf-8>", kChineseUtf8, kFlash), kChineseGbk},
        // 128 characters are 256 bytes: the cut keeps 127 whole ones rather
        // than 255 bytes that end in half a character.
        {"long GBK title cut between characters", "/files/long.html", "long.html",
         page(gbk_meta, repeat(kTwoByte, 128), kFlash), repeat(kTwoByte, 127)},
        {"HTML5 video element", "/files/video.html", "video.html",
         page("", "html5 video", "<VIDEO src=\"clip.mp4\" autoplay muted></VIDEO>"), "html5 video"},
        {"media source element only", "/files/source.html", "source.html",
         page("", "source page", "<div><Source src=\"clip.webm\" type=\"video/webm\"></div>"),
         "source page"},
        {"video element only after 40960 bytes", "/files/late_video.html", "late_video.html",
         page("", "late video", std::string(41000, 'x') + "<video src=\"clip.mp4\">"), "(none)"},
        {"Flash type split across two pieces", "split", "", "", "split"},
        // A line end in a title would end the caption's line of the desktop
        // message early and start lines of its own.
        {"control characters and undecodable bytes", "/files/hostile.html", "hostile.html",
         page(gbk_meta, "a\r\nRDYPATH=/x\0b\tc\x7F"s + "\xFF" + kTwoByte + "\xA1\x40", kFlash),
         std::string("a  RDYPATH=/x b c ?") + kTwoByte + "?@"},
    };
    serve("sentinel.html", page("", "sentinel", kFlash));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) serve(c.file, c.text);
        std::string u = c.path == "split"
                            ? "http://127.0.0.1:" + std::to_string(g_world->split->port()) + "/"
                            : url(c.path);
        ASSERT_TRUE(fetch(u));
        if (c.expected == "(none)") {
            // curl may have its last byte before the proxy thread ran the
            // page's end; a page relayed after it shows that end is past.
            ASSERT_TRUE(fetch(url("/files/sentinel.html")));
            EXPECT_EQ(pop(), "sentinel");
        }
        EXPECT_EQ(pop(), c.expected);
        drain();
    }
}

TEST_F(PageTitles, PartsOfAListedPageListNothing) {
    serve("main.html", page("", "main page", kFlash));
    serve("frame.html", page("", "inner frame", kFlash));
    ASSERT_TRUE(fetch(url("/files/main.html")));
    ASSERT_TRUE(fetch(url("/files/frame.html"), {"-H", "Referer: " + url("/FILES/main.html")}));
    EXPECT_EQ(pop(), "main page");
    EXPECT_EQ(pop(), "(none)");
}

TEST_F(PageTitles, NewestFirstAndNeverOnceAMinuteOld) {
    serve("first.html", page("", "first", kFlash));
    serve("second.html", page("", "second", kFlash));
    html_title_set_clock(test_clock);

    g_now = 100000;
    ASSERT_TRUE(fetch(url("/files/first.html")));
    g_now = 100010;
    ASSERT_TRUE(fetch(url("/files/second.html")));
    g_now = 100015;
    EXPECT_EQ(pop(), "second");
    EXPECT_EQ(pop(), "first");
    EXPECT_EQ(pop(), "(none)");

    g_now = 200000;
    ASSERT_TRUE(fetch(url("/files/first.html")));
    g_now = 200059;
    EXPECT_EQ(pop(), "first") << "59 seconds old is still offered";

    g_now = 300000;
    ASSERT_TRUE(fetch(url("/files/first.html")));
    g_now = 300060;
    EXPECT_EQ(pop(), "(none)") << "60 seconds old is never offered";
    // A page relayed now cleans the list: the old title is gone for good,
    // whatever the clock says later.
    ASSERT_TRUE(fetch(url("/files/second.html")));
    g_now = 300061;
    EXPECT_EQ(pop(), "second");
    g_now = 300000;
    EXPECT_EQ(pop(), "(none)");
}

// The byte rules of the conversion, against code page 936 as tables print it.
TEST(Utf8ToGbk, ByteRules) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"ASCII", "<title>Hi</title>", "<title>Hi</title>"},
        {"Chinese", "a" + kChineseUtf8 + "b", "a" + kChineseGbk + "b"},
        {"euro sign: one byte in code page 936", "x\xE2\x82\xAC!", "x\x80!"},
        {"unmapped code points become ?", "x\xE0\xA0\x80\xEF\xBF\xBDy", "x??y"},
        {"two-byte sequence copied", "x\xC3\xA9yz", "x\xC3\xA9yz"},
        {"four-byte sequence copied", "x\xF0\x9F\x98\x80yz", "x\xF0\x9F\x98\x80yz"},
        {"overlong form copied", "x\xE0\x80\xAFyz", "x\xE0\x80\xAFyz"},
        {"surrogate copied", "x\xED\xA0\x80yz", "x\xED\xA0\x80yz"},
        {"sequence cut at the end: its tail is dropped", "ab\xE4\xB8", "ab"},
        {"0x80 in the tail is copied", "ab\x80", "ab\x80"},
        {"three bytes at the very end", "ab\xE4\xB8\xAD", "ab\xD6\xD0"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        std::string out(c.in.size(), '\0');
        int n = html_utf8_to_gbk(c.in.data(), c.in.size(), out.data(), out.size());
        ASSERT_GE(n, 0) << c.name;
        out.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(TitleText, ControlCharactersBecomeBlanksAndUndecodableBytesQuestionMarks) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain text stays", "Hello " + kChineseGbk, "Hello " + kChineseGbk},
        {"CR, LF, NUL, tab and DEL", "a\r\nb\0c\td\x7F"s, "a  b c d "},
        {"lead byte without a trail byte at the end", "ab\xB2", "ab?"},
        {"lead byte before a blank", "\xB2 a", "? a"},
        {"0xFF is no lead byte", "\xFF\xFF", "??"},
        {"pair outside the table", "\xA1\x40z", "?@z"},
        {"euro sign: one byte", "\x80", "\x80"},
        {"control byte as a trail byte", "\xB2\n", "? "},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        html_title_text(t.data(), t.size());
        EXPECT_EQ(t, c.out) << c.name;
    }
}

TEST(VideoMarker, FlashObjectsAndMediaElementsInAnyCase) {
    struct Case {
        std::string page;
        std::size_t from;
        bool found;
    };
    const std::vector<Case> cases = {
        {"<embed type=\"application/x-shockwave-flash\">", 0, true},
        {"<EMBED TYPE=\"APPLICATION/X-SHOCKWAVE-FLASH\">", 0, true},
        {"<video src=a.mp4>", 0, true},
        {"<ViDeO>", 0, true},
        {"<source src=a.webm>", 0, true},
        {"<SOURCE>", 0, true},
        {"<videos>", 0, true},  // a prefix match, as the Flash type always was
        {"< video>", 0, false},
        {"video/mp4 without an element", 0, false},
        {"<audio src=a.mp3>", 0, false},
        {"<video>", 1, false},  // the scan goes on from where the last piece ended
        {"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(html_video_marker(c.page, c.from), c.found);
    }
}

TEST(TitlePop, EmptiesTheBufferWhenThereIsNone) {
    char buf[8] = "stale";
    EXPECT_EQ(html_title_pop(buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], '\0');
}

}  // namespace
