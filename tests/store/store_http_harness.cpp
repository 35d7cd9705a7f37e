/*
 * Implements the store test harness. StoreNginx writes an nginx config whose access log carries
 * the fields that hits() later splits back into records. Store starts a controller on its own work
 * queue and tears both down in reverse order. A Browser listens on loopback. start() runs a thread
 * that accepts and collects the browser's bytes, and queues run() on the store's queue. run()
 * connects to that listener and to the origin, sends the request and reads the response head. It
 * relays up to 100 KiB of body before handing both streams, the prefetch and a request template to
 * a store client. done_ is set only after every handle is freed.
 */
#include "store_http_harness.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "acl_vstream.h"
#include "acl_workq.h"
#include "http_chat_sync.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "http_res.h"
#include "store/store_ctrl.h"
#include "store/store_file.h"
#include "store_http/http_client.h"

namespace fs = std::filesystem;

namespace store_http_test {

StoreNginx::StoreNginx(const fs::path& dir, const std::string& rate, const std::string& extra)
    : dir_(dir),
      nginx_(
          dir,
          [&](int) {
              const std::string d = dir.string();
              // The field order here is what hits() relies on: connection, status, quoted Range,
              // bytes sent, URI, msec, request time, quoted via header.
              return "  log_format store '$connection $status \"$http_range\" $body_bytes_sent "
                     "$uri $msec $request_time \"$http_x_via_tarvospeed\"';\n"
                     "  access_log " +
                     d + "/access.log store;\n  sendfile_max_chunk 64k;\n";
          },
          [&](int port) {
              const std::string www = dir.string() + "/www/";
              std::ostringstream c;
              c << "    location /files/ { alias " << www << "; }\n"
                << "    location /slow/ { alias " << www << "; limit_rate " << rate << "; }\n"
                << "    location /norange/ { alias " << www << "; max_ranges 0; limit_rate " << rate
                << "; }\n"
                << "    location /forbid/ { alias " << www << "; limit_rate " << rate
                << "; if ($http_range) { return 403; } }\n";
              // Each /loop/i redirects to i % 10 + 1, so /loop/10 goes to 10 % 10 + 1 = 1 and the
              // ten locations form a cycle with no final answer.
              for (int i = 1; i <= 10; i++)
                  c << "    location = /loop/" << i << " { return 302 http://127.0.0.1:" << port
                    << "/loop/" << (i % 10 + 1) << "; }\n";
              return c.str() + extra;
          }) {}

std::vector<StoreNginx::Hit> StoreNginx::hits() const {
    std::vector<Hit> out;
    std::istringstream in(tarvo_test::read_file(dir_ / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
        Hit h;
        // The four quotes bound the two quoted fields; a line with fewer than four is skipped
        // rather than half parsed.
        auto q1 = line.find('"');
        auto q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        auto q3 = q2 == std::string::npos ? q2 : line.find('"', q2 + 1);
        auto q4 = q3 == std::string::npos ? q3 : line.find('"', q3 + 1);
        if (q4 == std::string::npos) continue;
        // Before the first quote come connection and status; between the second and third quote
        // come bytes, URI, $msec into end and $request_time into seconds.
        std::istringstream head(line.substr(0, q1));
        head >> h.connection >> h.status;
        h.range = line.substr(q1 + 1, q2 - q1 - 1);
        std::istringstream tail(line.substr(q2 + 1, q3 - q2 - 1));
        tail >> h.bytes >> h.uri >> h.end >> h.seconds;
        h.via = line.substr(q3 + 1, q4 - q3 - 1);
        out.push_back(h);
    }
    return out;
}

Store::Store(const std::string& cache_dir, int threads) {
    wq = acl_workq_create(threads, 60, 0, 0);
    ctrl = http_ctrl_create(wq, cache_dir.c_str(), "", 0);
    store_ctrl_start(&ctrl->ctrl);
}

Store::~Store() {
    store_ctrl_stop(&ctrl->ctrl);
    acl_workq_destroy(wq);
    http_ctrl_free(ctrl);
}

// Pieces of 32768 bytes with a 10 ms pause after each give at most about 3.2 MB/s, less the time
// sends take.
int send_paced(platform::TcpSocket& s, const std::string& body) {
    for (std::size_t at = 0; at < body.size(); at += 32768) {
        if (s.send_all(body.data() + at, std::min<std::size_t>(32768, body.size() - at)) != 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

std::string other_loopback_ip() {
    std::random_device rd;
    // Each octet is drawn from 2 to 250, so the last octet is never 1 and the address is never
    // 127.0.0.1.
    std::uniform_int_distribution<int> part(2, 250);
    return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." +
           std::to_string(part(rd));
}

std::string cache_path(const std::string& dir, const std::string& id) {
    char buf[STORE_PATH_MAX];
    // The path is built into a buffer of STORE_PATH_MAX with the "flv" extension.
    store_file_path(buf, sizeof(buf), dir.c_str(), id.c_str(), "flv");
    return buf;
}

// The count includes the descriptor the directory iterator holds open while it runs, so it is only
// meaningful against another count taken the same way.
int open_fds() {
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        n++;
    return n;
}

Browser::Browser(Store& store, BrowserOptions opts) : store_(store), opts_(std::move(opts)) {
    listener_.listen("127.0.0.1", 0);
}

// Waits up to 120 s for run() and then joins the reader, so neither thread can outlive the members
// it uses.
Browser::~Browser() {
    wait_done(120);
    if (reader_.joinable()) reader_.join();
}

void Browser::start() {
    reader_ = std::thread([this] {
        // If no connection arrives within the accept timeout, the thread ends and body() returns
        // an empty string.
        platform::TcpSocket s = listener_.accept(30000);
        if (!s.valid()) return;
        std::string chunk;
        for (;;) {
            chunk.clear();
            long n = s.recv_some(chunk, 60000);
            // A zero or negative count ends the loop: the peer closed, the read failed or 60000
            // passed with no data.
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            received_ += chunk;
            if (opts_.close_after >= 0 &&
                static_cast<int64_t>(received_.size()) >= opts_.close_after)
                break;  // the browser hangs up
        }
    });
    acl_workq_add(store_.wq, &Browser::job, 0, this);
}

bool Browser::wait_done(int seconds) {
    return tarvo_test::wait_until([&] { return done_.load(); }, std::chrono::seconds(seconds));
}

std::string Browser::body() {
    // Joining first means the result is complete: it is only read after the browser's connection
    // has ended or timed out.
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

// job_arg is the Browser passed to acl_workq_add in start().
void Browser::job(int, ACL_WORKER_ATTR* attr) { static_cast<Browser*>(attr->job_arg)->run(); }

HTTP_HDR_REQ* make_request(const std::string& path, const std::string& host,
                           const std::vector<std::string>& lines) {
    HTTP_HDR_REQ* req = http_hdr_req_new();
    http_hdr_append_entry(&req->hdr, http_hdr_entry_new(("GET " + path + " HTTP/1.1").c_str()));
    http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Host", host.c_str()));
    http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Connection", "close"));
    for (const std::string& line : lines)
        http_hdr_append_entry(&req->hdr, http_hdr_entry_new(line.c_str()));
    // Parsing after all entries are appended lets the first entry serve as the request line.
    http_hdr_req_parse_all(req);
    return req;
}

void Browser::run() {
    std::string origin = "127.0.0.1:" + std::to_string(opts_.port);
    ACL_VSTREAM* browser = acl_vstream_connect_ex(
        ("127.0.0.1:" + std::to_string(listener_.port())).c_str(), ACL_BLOCKING, 10, 30, 8192);
    ACL_VSTREAM* server = acl_vstream_connect_ex(origin.c_str(), ACL_BLOCKING, 10, 10, 8192);
    // sent is what the first upstream connection asks for; tmpl carries the template path, Host
    // and extra lines that later workers use.
    HTTP_HDR_REQ* sent = make_request(opts_.path, origin);
    HTTP_HDR_REQ* tmpl =
        make_request(opts_.template_path.empty() ? opts_.path : opts_.template_path,
                     opts_.host.empty() ? origin : opts_.host, opts_.template_lines);
    HTTP_HDR_RES* res = http_hdr_res_new();
    HTTP_RES* reader = nullptr;
    std::string text;
    http_hdr_build_request(sent, text);
    // Any failed connect, write, head read within 10 or parse sets result_ to -3, and no store
    // client is created.
    if (browser == nullptr || server == nullptr ||
        acl_vstream_writen(server, text.data(), text.size()) == ACL_VSTREAM_EOF ||
        http_hdr_res_get_sync(res, server, 10) != HTTP_CHAT_OK || http_hdr_res_parse(res) != 0) {
        result_ = -3;
    } else {
        int64_t len = res->hdr.content_length;
        reader = http_res_new(res);
        std::string prefetch;
        // For example, len 4 MiB gives want 102400, while len 50000 gives 50000; a len of zero or
        // less skips the prefetch.
        int64_t want = std::min<int64_t>(102400, len);
        char buf[8192];
        while (static_cast<int64_t>(prefetch.size()) < want) {
            int n = http_res_body_get_sync2(
                reader, server, buf,
                static_cast<int>(std::min<int64_t>(sizeof(buf), want - prefetch.size())));
            if (n <= 0) break;
            prefetch.append(buf, static_cast<std::size_t>(n));
            // Each prefetched piece reaches the browser at once, so the client is told exactly
            // which bytes were already delivered.
            acl_vstream_writen(browser, buf, static_cast<std::size_t>(n));
        }
        server->context = reader;
        HTTP_CLIENT* client = http_client_alloc(
            &store_.ctrl->ctrl, opts_.id.c_str(),
            cache_path(store_.ctrl->cache_dir, opts_.id).c_str(), opts_.max_thread, len,
            prefetch.data(), static_cast<int64_t>(prefetch.size()), server, browser, tmpl, res);
        client->client.can_save = opts_.can_save;
        client->client.part_save = opts_.part_save;
        result_ = http_client_request(&store_.ctrl->ctrl, client);
        server = client->client.server;  // null: the store took it or closed it
        http_client_free(client);
    }
    // The server stream is only closed here on the failure path or when the client left it
    // non-null; the reader is freed only after the client is freed.
    if (server != nullptr) acl_vstream_close(server);
    if (reader != nullptr) http_res_free(reader);
    http_hdr_res_free(res);
    http_hdr_req_free(sent);
    http_hdr_req_free(tmpl);
    if (browser != nullptr) acl_vstream_close(browser);
    done_ = true;
}

}  // namespace store_http_test
