// HTTPS of listed sites through the real tarvoproxy: the proxy ends the
// browser's TLS under its local authority, accelerates the video inside over
// several verified TLS range connections, tunnels every other site, refuses
// servers whose certificates fail, and deletes its authority when turned off.
// The browser's sites "video.test" and the unlisted "other.test" are nginx
// on port 443 of a loopback address of the test's own, which the proxy
// learns through its test resolver seam.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accel_support.h"
#include "harness.h"
#include "media_support.h"
#include "nginx_process.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sessionsvr_process.h"
#include "test_pki.h"
#include "test_support.h"
#include "world_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using accel_test::flv_video;
using accel_test::video_id;
using https_test::CertKind;

const char kSite[] = "video.test";
// A site on the same address that no list names.
const char kOtherSite[] = "other.test";

// A loopback address of this test's own, 127.x.y.z, on whose port 443 no
// other test listens.
std::string own_loopback_address() {
    std::random_device rd;
    std::uniform_int_distribution<int> part(1, 254);
    return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." +
           std::to_string(part(rd));
}

// A request to the site, as its own access log has it.
struct SiteHit {
    std::string connection;
    int status = 0;
    std::string uri;
    std::string range;  // "-" when none
    std::string args;   // "-" when none
};

// A player that tells the site it has played past 1 s (or its error) by
// asking for "/pages/report?...".
const char kWatchPage[] = R"(<html><head><title>Clip over TLS</title></head><body>
<video id="v" src="/media/clip.mp4" autoplay muted preload="auto"></video>
<script>
const v = document.getElementById('v');
let told = false;
v.addEventListener('error', () => fetch('/pages/report?error=' + (v.error && v.error.code)));
v.addEventListener('timeupdate', () => {
  if (!told && v.currentTime > 1.0) {
    told = true;
    fetch('/pages/report?played=' + v.currentTime.toFixed(2));
  }
});
</script></body></html>
)";

// nginx with one TLS server per kind of certificate, each on its own port,
// serving the same folder: /files/ at full speed, /slow/ rate-limited. The
// site "video.test" serves it too, with a good certificate for that name, on
// port 443 of site_address(): also /media/ (MP4 at 2 MiB/s per connection)
// and /pages/ (HTML); "other.test" beside it serves /pages/ with its own
// certificate. Port 443 takes root: for another user there is no site.
class TlsOrigins {
  public:
    TlsOrigins(const fs::path& dir, https_test::TestPki& pki)
        : dir_(dir), site_address_(own_loopback_address()) {
        for (CertKind k : kinds_) ports_[k] = platform::free_loopback_port();
        unlisted_ = platform::free_loopback_port();
        for (CertKind k : kinds_) files_[k] = pki.server("server" + std::to_string(int(k)), k);
        if (has_site()) {
            site_files_ = pki.server("site", CertKind::good, kSite);
            other_files_ = pki.server("other", CertKind::good, kOtherSite);
        }
        nginx_ = std::make_unique<tarvo_test::NginxProcess>(
            dir, [this](int) { return servers(); }, [](int) { return std::string(); });
    }
    bool ok() const { return nginx_->ok(); }
    int port(CertKind k) const { return ports_.at(k); }
    // A second server with the good certificate, which no list names.
    int unlisted_port() const { return unlisted_; }
    fs::path root() const { return nginx_->root(); }
    static bool has_site() { return platform::process_user() == 0; }
    const std::string& site_address() const { return site_address_; }
    std::vector<SiteHit> site_hits(const std::string& uri) const {
        std::vector<SiteHit> out;
        std::istringstream in(tarvo_test::read_file(dir_ / "site_access.log"));
        std::string line;
        while (std::getline(in, line)) {
            SiteHit h;
            std::istringstream f(line);
            if (f >> h.connection >> h.status >> h.uri >> h.range >> h.args && h.uri == uri)
                out.push_back(h);
        }
        return out;
    }
    // Connections that asked for `uri`, and how many of their answers were 206.
    void hits(const std::string& uri, std::set<std::string>* connections, int* ranged) const {
        std::istringstream in(tarvo_test::read_file(dir_ / "tls_access.log"));
        std::string conn, status, u;
        while (in >> conn >> status >> u) {
            if (u != uri) continue;
            connections->insert(conn);
            if (status == "206") (*ranged)++;
        }
    }

  private:
    std::string servers() const {
        std::ostringstream c;
        c << "  log_format tls '$connection $status $uri';\n";
        for (CertKind k : kinds_) {
            const std::string www = (dir_ / "www").string() + "/";
            c << "  server {\n    listen 127.0.0.1:" << ports_.at(k) << " ssl;\n";
            if (k == CertKind::good) c << "    listen 127.0.0.1:" << unlisted_ << " ssl;\n";
            c << "    ssl_certificate " << files_.at(k).first << ";\n"
              << "    ssl_certificate_key " << files_.at(k).second << ";\n"
              << "    access_log " << (dir_ / "tls_access.log").string() << " tls;\n"
              << "    location /files/ { alias " << www << "; }\n"
              << "    location /slow/ { alias " << www << "; limit_rate 1m; }\n  }\n";
        }
        if (!has_site()) return c.str();
        const std::string www = (dir_ / "www").string() + "/";
        c << "  log_format site '$connection $status $uri $http_range $args';\n"
          << "  server {\n    listen " << site_address_ << ":443 ssl;\n"
          << "    server_name " << kSite << ";\n"
          << "    ssl_certificate " << site_files_.first << ";\n"
          << "    ssl_certificate_key " << site_files_.second << ";\n"
          << "    access_log " << (dir_ / "tls_access.log").string() << " tls;\n"
          << "    access_log " << (dir_ / "site_access.log").string() << " site;\n"
          << "    location /files/ { alias " << www << "; }\n"
          << "    location /slow/ { alias " << www << "; limit_rate 1m; }\n"
          << "    location /media/ { alias " << www
          << "; types { video/mp4 mp4; } limit_rate 2m; }\n"
          << "    location /pages/ { alias " << www
          << "; types { text/html html; } charset utf-8; }\n  }\n";
        c << "  server {\n    listen " << site_address_ << ":443 ssl;\n"
          << "    server_name " << kOtherSite << ";\n"
          << "    ssl_certificate " << other_files_.first << ";\n"
          << "    ssl_certificate_key " << other_files_.second << ";\n"
          << "    access_log " << (dir_ / "tls_access.log").string() << " tls;\n"
          << "    location /pages/ { alias " << www
          << "; types { text/html html; } charset utf-8; }\n  }\n";
        return c.str();
    }

    const CertKind kinds_[4] = {CertKind::good, CertKind::expired, CertKind::self_signed,
                                CertKind::wrong_name};
    fs::path dir_;
    std::string site_address_;
    std::pair<std::string, std::string> site_files_;
    std::pair<std::string, std::string> other_files_;
    std::map<CertKind, int> ports_;
    int unlisted_ = 0;
    std::map<CertKind, std::pair<std::string, std::string>> files_;
    std::unique_ptr<tarvo_test::NginxProcess> nginx_;
};

class HttpsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        origins_ = std::make_unique<TlsOrigins>(tmp_.path() / "nginx", pki_);
        ASSERT_TRUE(origins_->ok());
    }

    // The proxy with interception on for every origin but the unlisted one;
    // `html5_player` adds what an HTML5 player's MP4 needs: its ranged
    // requests taken over, the shipped patterns, and the session server and
    // desktop's pipe that a kept video is announced to.
    void start_proxy(bool intercept, int cap_title = 0, bool html5_player = false) {
        proxy_test::TarvoProxyOptions o;
        o.cap_title = cap_title;
        // The hand-off's line names the caption; intake and tunnel lines say
        // which sites were intercepted and which passed through.
        o.debug_level = "50:2;20:2;22:2";
        std::string hosts = std::string(kSite) + ";";
        for (CertKind k :
             {CertKind::good, CertKind::expired, CertKind::self_signed, CertKind::wrong_name})
            hosts += "localhost:" + std::to_string(origins_->port(k)) + ";";
        o.ini_extra = "[https]\r\nintercept=" + std::to_string(intercept ? 1 : 0) +
                      "\r\nhosts=" + hosts + "\r\n";
        o.env = {{"SSL_CERT_FILE", pki_.ca_file()},
                 {"HOME", tmp_.str()},
                 {"TARVO_TEST_RESOLVE", std::string(kSite) + "=" + origins_->site_address() + ";" +
                                            kOtherSite + "=" + origins_->site_address()}};
        if (html5_player) {
            session_ = std::make_unique<p2p_test::SessionServerProcess>(tmp_.path());
            ASSERT_TRUE(session_->ok());
            o.session_ip = session_->ip();
            o.session_port = session_->port();
            o.debug_level += ";73:2";  // the login's line names the client id
            desktop_ = std::make_unique<accel_test::DesktopPipe>(tmp_.path() / "run");
            ASSERT_TRUE(desktop_->ok());
            o.accel_range = 1;
            o.file_regular = ".+\\.flv$;.+\\.mp4$;.+\\.m4v$;.+\\.webm$;.+\\.ts$";
            o.type_regular = "video/*flv$;^video/mp4\\b;^video/webm\\b;^video/mp2t\\b";
            o.env.push_back({"XDG_RUNTIME_DIR", desktop_->run_dir().string()});
        }
        proxy_.reset();
        // The copy of the program goes in afresh: writing over the file of a
        // process that is still on its way out fails ("text file busy").
        fs::remove(tmp_.path() / "proxy" / "bin" / "tarvoproxy");
        proxy_ = std::make_unique<proxy_test::TarvoProxy>(tmp_.path() / "proxy", o);
        ASSERT_TRUE(proxy_->ok()) << proxy_->log();
        // The proxy listens a moment before it has made its authority.
        if (intercept) {
            ASSERT_TRUE(tarvo_test::wait_until([&] { return fs::exists(authority() / "ca.pem"); }));
        }
    }

    std::string url(CertKind k, const std::string& path) const {
        return "https://localhost:" + std::to_string(origins_->port(k)) + path;
    }
    static std::string site_url(const std::string& path, const char* site = kSite) {
        return "https://" + std::string(site) + path;
    }
    // tarvo-ca puts the proxy's authority into the NSS database of the
    // test's HOME, where a browser started with browser_env() looks.
    void install_authority() {
        platform::ChildOptions o;
        o.env = browser_env();
        o.env.push_back({"TARVO_REGISTRY", (tmp_.path() / "proxy" / "registry.reg").string()});
        std::string out;
        ASSERT_EQ(
            platform::run_program({tarvo_test::program_file("tarvo-ca"), "install"}, out, 60000, o),
            0)
            << out;
    }
    // A browser's database in the test's HOME that trusts the test authority
    // (standing for the public ones) and nothing else: the proxy's local
    // authority is not in it.
    void browser_trusts_only_the_test_authority() {
        const std::string db = "sql:" + (tmp_.path() / ".pki" / "nssdb").string();
        fs::create_directories(tmp_.path() / ".pki" / "nssdb");
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {"/usr/bin/certutil", "-N", "-d", db, "--empty-password"},
                 {"/usr/bin/certutil", "-A", "-d", db, "-n", "Test Public Root", "-t", "C,,", "-i",
                  pki_.ca_file()}}) {
            std::string out;
            ASSERT_EQ(platform::run_program(argv, out, 60000), 0) << argv[1] << ": " << out;
        }
    }
    // Headless Chromium through the proxy, with no flag that relaxes its
    // checks; the page's DOM once loaded (an error page's when it did not).
    int chromium_dom(const std::string& page, std::string* dom) const {
        tarvo_test::TempDir profile;
        platform::ChildOptions o;
        o.env = browser_env();
        return platform::run_program(
            {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile.path().string(),
             "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_->port()),
             "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=60000", "--dump-dom", page},
            *dom, 120000, o);
    }
    std::vector<std::pair<std::string, std::string>> browser_env() const {
        return {{"HOME", tmp_.str()}, {"http_proxy", ""}, {"HTTP_PROXY", ""}, {"no_proxy", ""}};
    }
    // The SHA-256 of a file as hex.
    static std::string sha256_of(const fs::path& file) {
        std::string sum;
        if (platform::run_program({"/usr/bin/sha256sum", file.string()}, sum, 60000) != 0)
            return "";
        return sum.substr(0, 64);
    }
    fs::path authority() const { return tmp_.path() / "proxy" / "tarvo-ca"; }
    // Whether `uri` came over several connections, some with ranges: the
    // proxy's download. nginx logs a request when it ends, which may follow
    // the cache file's rename, so this waits for the lines.
    bool fetched_in_ranges(const std::string& uri) const {
        std::set<std::string> connections;
        int ranged = 0;
        return tarvo_test::wait_until([&] {
            connections.clear();
            ranged = 0;
            origins_->hits(uri, &connections, &ranged);
            return connections.size() >= 2 && ranged >= 1;
        });
    }
    fs::path cache() const { return tmp_.path() / "proxy" / "bin" / "cache"; }
    int cached_videos() const {
        int n = 0;
        if (!fs::exists(cache())) return 0;
        for (const auto& e : fs::directory_iterator(cache()))
            if (e.path().extension() == ".flv" || e.path().extension() == ".part") n++;
        return n;
    }

    tarvo_test::TempDir tmp_;
    https_test::TestPki pki_{tmp_.path() / "pki"};
    std::unique_ptr<TlsOrigins> origins_;
    std::unique_ptr<p2p_test::SessionServerProcess> session_;
    std::unique_ptr<accel_test::DesktopPipe> desktop_;
    std::unique_ptr<proxy_test::TarvoProxy> proxy_;
};

TEST_F(HttpsE2E, ListedSiteVideoIsAcceleratedOverTlsRangesAndCached) {
    start_proxy(true);
    const std::string video = flv_video(6 << 20, 34);
    tarvo_test::write_file(origins_->root() / "clip.flv", video);
    fs::path out = tmp_.path() / "clip.out";
    // The browser trusts the local authority alone: the answer can only have
    // come from the proxy's leaf.
    proxy_test::CurlResult r =
        proxy_test::curl(proxy_->port(),
                         {"--cacert", (authority() / "ca.pem").string(), "-o", out.string(),
                          url(CertKind::good, "/slow/clip.flv")},
                         120000);
    ASSERT_EQ(r.status, 0) << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(out) == video) << "body differs";

    fs::path file = cache() / (std::to_string(video_id(video)) + ".flv");
    ASSERT_TRUE(tarvo_test::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(60)))
        << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(file) == video) << "cache file differs";
    EXPECT_TRUE(fetched_in_ranges("/slow/clip.flv")) << proxy_->log();

    // The key is the user's alone.
    fs::perms key = fs::status(authority() / "ca.key").permissions() & fs::perms::all;
    EXPECT_EQ(key, fs::perms::owner_read | fs::perms::owner_write);
}

// A browser that trusts the authority because tarvo-ca put it into the NSS
// database of its home, with no flag that relaxes its checks.
TEST_F(HttpsE2E, ChromiumTrustingTheInstalledAuthorityGetsTheAcceleratedVideoWhole) {
    if (!TlsOrigins::has_site()) GTEST_SKIP() << "the site's port 443 takes root";
    start_proxy(true, 1);
    const std::string video = flv_video(6 << 20, 77);
    tarvo_test::write_file(origins_->root() / "movie.flv", video);
    const std::string sum = sha256_of(origins_->root() / "movie.flv");
    tarvo_test::write_file(origins_->root() / "player.html",
                           accel_test::sha256_page("Clip page", "/slow/movie.flv") +
                               "<!-- application/x-shockwave-flash -->");
    ASSERT_NO_FATAL_FAILURE(install_authority());

    std::string dom;
    EXPECT_EQ(chromium_dom(site_url("/files/player.html"), &dom), 0);
    EXPECT_NE(dom.find("SHA256=" + sum), std::string::npos) << dom << proxy_->log();

    EXPECT_TRUE(fetched_in_ranges("/slow/movie.flv")) << proxy_->log();
    fs::path file = cache() / (std::to_string(video_id(video)) + ".flv");
    EXPECT_TRUE(tarvo_test::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(60)));
    EXPECT_TRUE(tarvo_test::read_file(file) == video);
    // The title step read the decrypted page: the video carries its title.
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        return proxy_->log().find("caption(Clip page)") != std::string::npos;
    })) << proxy_->log();
    // The site's name reached the proxy only through the seam, which says so.
    EXPECT_NE(proxy_->log().find("test resolver seam set: TARVO_TEST_RESOLVE=video.test=" +
                                 origins_->site_address()),
              std::string::npos);
}

// An HTML5 player: Chromium plays <video src=...mp4>, asking for it with
// "Range: bytes=0-", which the proxy hands to its download over several TLS
// range connections; the MP4 is kept whole, listed and announced under the
// page's title.
TEST_F(HttpsE2E, ChromiumHtml5VideoAskedWithOpenRangeIsAcceleratedOverTlsAndKept) {
    if (!TlsOrigins::has_site()) GTEST_SKIP() << "the site's port 443 takes root";
    start_proxy(true, 1, true);
    ASSERT_NE(accel_test::login_client_id(*proxy_), 0u) << proxy_->log();
    std::string out;
    ASSERT_EQ(accel_test::make_mp4(origins_->root() / "clip.mp4", out), 0) << out;
    const std::string video = tarvo_test::read_file(origins_->root() / "clip.mp4");
    ASSERT_GT(video.size(), 4u << 20);
    tarvo_test::write_file(origins_->root() / "watch.html", kWatchPage);
    ASSERT_NO_FATAL_FAILURE(install_authority());

    const fs::path file = cache() / (std::to_string(video_id(video)) + ".mp4");
    std::map<std::string, std::string> report;
    {
        accel_test::Player player(proxy_->port(), site_url("/pages/watch.html"), browser_env());
        tarvo_test::wait_until(
            [&] {
                auto r = origins_->site_hits("/pages/report");
                if (r.empty()) return false;
                report = accel_test::query(r.back().args);
                return true;
            },
            60s);
        // The download goes on while the page is open.
        tarvo_test::wait_until([&] { return fs::exists(file); }, 60s);
    }
    EXPECT_EQ(report.count("played"), 1u) << "the page did not play; log:\n" << proxy_->log();

    // The browser's open range went to the origin as it came; the rest of
    // the video came over further connections, in ranges. nginx logs a
    // request when it ends, which may follow the cache file's rename.
    std::set<std::string> connections;
    int open_range = 0, ranged = 0;
    const bool several = tarvo_test::wait_until(
        [&] {
            connections.clear();
            open_range = ranged = 0;
            for (const SiteHit& h : origins_->site_hits("/media/clip.mp4")) {
                connections.insert(h.connection);
                if (h.range == "bytes=0-") open_range++;
                if (h.status == 206 && h.range != "bytes=0-") ranged++;
            }
            return open_range >= 1 && connections.size() >= 3 && ranged >= 2;
        },
        20s);
    for (const SiteHit& h : origins_->site_hits("/media/clip.mp4"))
        std::printf("origin: conn=%s %d %s\n", h.connection.c_str(), h.status, h.range.c_str());
    EXPECT_TRUE(several) << "open ranges " << open_range << ", connections " << connections.size()
                         << ", further ranges " << ranged;

    ASSERT_TRUE(fs::exists(file)) << proxy_->log();
    EXPECT_EQ(sha256_of(file), sha256_of(origins_->root() / "clip.mp4"));
    EXPECT_TRUE(tarvo_test::wait_until(
        [&] {
            return tarvo_test::read_file(tmp_.path() / "proxy" / "bin" / "res_list.dat") ==
                   accel_test::res_list_record(video_id(video), video.size(), file.string());
        },
        20s));
    std::vector<std::string> ready;
    tarvo_test::wait_until(
        [&] {
            ready = desktop_->ready_messages();
            return !ready.empty();
        },
        20s);
    EXPECT_EQ(ready, std::vector<std::string>{"RDYPATH=" + file.string() +
                                              "\r\nCAPTION=Clip over TLS\r\n"});
}

TEST_F(HttpsE2E, UnlistedSiteIsTunneledWithTheOriginsOwnCertificate) {
    start_proxy(true);
    tarvo_test::write_file(origins_->root() / "small.html", "<html>hello</html>");
    const std::string unlisted =
        "https://localhost:" + std::to_string(origins_->unlisted_port()) + "/files/small.html";
    const std::string local_ca = (authority() / "ca.pem").string();
    struct Case {
        std::string url;
        std::string trusted;
        bool ok;
    } cases[] = {
        {unlisted, pki_.ca_file(), true},  // the origin's own certificate
        {unlisted, local_ca, false},
        {url(CertKind::good, "/files/small.html"), local_ca, true},  // the proxy's leaf
        {url(CertKind::good, "/files/small.html"), pki_.ca_file(), false},
    };
    for (const Case& c : cases) {
        proxy_test::CurlResult r = proxy_test::curl(proxy_->port(), {"--cacert", c.trusted, c.url});
        EXPECT_EQ(r.status == 0, c.ok) << c.url << " " << c.trusted << "\n" << proxy_->log();
        if (c.ok) {
            EXPECT_EQ(r.output, "<html>hello</html>");
        }
    }

    // Interception off: the listed site is tunneled like any other.
    start_proxy(false);
    proxy_test::CurlResult tunneled = proxy_test::curl(
        proxy_->port(), {"--cacert", pki_.ca_file(), url(CertKind::good, "/files/small.html")});
    EXPECT_EQ(tunneled.status, 0) << proxy_->log();
    EXPECT_EQ(tunneled.output, "<html>hello</html>");
}

// A browser whose database trusts the public (test) authority alone: the
// unlisted site loads, so the browser saw that site's own certificate through
// the tunnel; the listed site, answered under the local authority, does not.
TEST_F(HttpsE2E, ChromiumSeesTheUnlistedSitesOwnCertificateButNotTheListedOnes) {
    if (!TlsOrigins::has_site()) GTEST_SKIP() << "the site's port 443 takes root";
    start_proxy(true);
    tarvo_test::write_file(origins_->root() / "origin.html",
                           "<html><head><title>Origin page</title></head>"
                           "<body><p>served by the origin</p></body></html>");
    ASSERT_NO_FATAL_FAILURE(browser_trusts_only_the_test_authority());

    struct Case {
        const char* site;
        bool loads;
    } cases[] = {{kOtherSite, true}, {kSite, false}};
    for (const Case& c : cases) {
        std::string dom;
        chromium_dom(site_url("/pages/origin.html", c.site), &dom);
        EXPECT_EQ(dom.find("served by the origin") != std::string::npos, c.loads)
            << c.site << "\n"
            << dom << proxy_->log();
    }
    // The page came from the unlisted site's own server; the listed site's
    // browser gave up in the handshake, so no request reached that one.
    std::set<std::string> connections;
    int ranged = 0;
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        origins_->hits("/pages/origin.html", &connections, &ranged);
        return !connections.empty();
    }));
    EXPECT_TRUE(origins_->site_hits("/pages/origin.html").empty());

    const std::string log = proxy_->log();
    EXPECT_NE(log.find("tunnel to other.test:443"), std::string::npos) << log;
    EXPECT_EQ(log.find("intercepting other.test"), std::string::npos) << log;
    EXPECT_EQ(log.find("leaf for other.test"), std::string::npos) << log;
    EXPECT_EQ(log.find("host(other.test)"), std::string::npos) << log;
    // The same log shows what interception looks like.
    EXPECT_NE(log.find("intercepting video.test:443"), std::string::npos) << log;
    EXPECT_NE(log.find("leaf for video.test made"), std::string::npos) << log;
    EXPECT_EQ(log.find("tunnel to video.test"), std::string::npos) << log;
}

TEST_F(HttpsE2E, UpstreamThatFailsItsChecksGivesA502NamingTheReasonAndNothingIsCached) {
    start_proxy(true);
    const std::string video = flv_video(2 << 20, 7);
    tarvo_test::write_file(origins_->root() / "bad.flv", video);
    struct Case {
        CertKind kind;
        const char* reason;
    } cases[] = {
        {CertKind::expired, "certificate has expired"},
        {CertKind::self_signed, "self-signed certificate"},
        {CertKind::wrong_name, "hostname mismatch"},
    };
    for (const Case& c : cases) {
        proxy_test::CurlResult r = proxy_test::curl(
            proxy_->port(), {"--cacert", (authority() / "ca.pem").string(), "-w",
                             "\nstatus=%{http_code}", url(c.kind, "/files/bad.flv")});
        EXPECT_EQ(r.status, 0) << c.reason << proxy_->log();
        EXPECT_NE(r.output.find("status=502"), std::string::npos) << c.reason << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    }
    EXPECT_EQ(cached_videos(), 0);
}

TEST_F(HttpsE2E, TurningInterceptionOffDeletesTheAuthority) {
    start_proxy(true);
    // The proxy listens a moment before it has made its authority.
    ASSERT_TRUE(tarvo_test::wait_until([&] { return fs::exists(authority() / "ca.pem"); }));
    ASSERT_TRUE(fs::exists(authority() / "ca.key"));
    start_proxy(false);
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        return !fs::exists(authority() / "ca.key") && !fs::exists(authority() / "ca.pem");
    })) << proxy_->log();
}

}  // namespace
