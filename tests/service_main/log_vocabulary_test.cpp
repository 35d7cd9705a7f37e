// Function names in log lines are part of the log vocabulary: operators and
// their tools find a line by the handler that owns it, whatever helper the
// code moved it into. Each row runs the real code path that prints one line
// of the store and the sharing modules, with the log captured in a file, and
// checks that the message begins with the owner's name and carries its text.
// Lines that end the process run in a death-test child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acl_debug_sections.h"
#include "acl_msg.h"
#include "acl_vstream.h"
#include "acl_workq.h"
#include "http_accel.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "named_pipe.h"
#include "p2p_resource.h"
#include "platform/blocking_tcp.h"
#include "platform/fd_file.h"
#include "store/store_file.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_range.h"
#include "store/store_stat.h"
#include "store/store_time.h"
#include "store/store_worker.h"
#include "store_http/http_client.h"
#include "store_http/http_ctrl.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/http_ctrl_p2p.h"
#include "store_http/p2p_worker.h"
#include "store_test_util.h"
#include "test_support.h"

using namespace store_test;
using tarvo_test::pattern_bytes;
using tarvo_test::TempDir;
using tarvo_test::write_file;

namespace {

// True when a line of `log` holds a message that begins with `fn` and its
// line number (also behind the ">>>" of the dump lines) and goes on with `text`.
bool has_line(const std::string& log, const std::string& fn, const std::string& text) {
    // The log is read line by line. A message counts only where the owner's name comes directly
    // after a "): ", so a name that shows up only inside another message's text does not match.
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Two heads are tried on each line: the plain message and the dump form with ">>>". For fn
        // "msg_client_quit" they are "): msg_client_quit(" and "): >>>msg_client_quit(".
        for (const std::string& head : {"): " + fn + "(", "): >>>" + fn + "("}) {
            std::size_t at = line.find(head);
            // The text is searched only after the head. A text that sits before the owner's name
            // on that line does not count.
            if (at != std::string::npos && line.find(text, at + head.size()) != std::string::npos)
                return true;
        }
    }
    return false;
}

// --- The store controller's loop, with the test as clients and workers ---

struct Loop {
    // The work queue must be on the controller before store_ctrl_start. wq is declared before t,
    // so it already exists when this body runs.
    explicit Loop(const TempDir& d) : dir(d) {
        t.ctrl->wq = wq;
        EXPECT_EQ(store_ctrl_start(t.ctrl), 0);
    }
    ~Loop() {
        // The controller is stopped before its work queue is destroyed. Both happen before the
        // member t goes out of scope.
        store_ctrl_stop(t.ctrl);
        acl_workq_destroy(wq);
    }
    void send(int owner, int type, void* data) {
        // Messages go onto the controller's queue. Its answers come back on the client's or
        // worker's own queue, where answer() reads them.
        store_msg_queue_push(t.ctrl->queue,
                             store_msg_new(owner, type, data, nullptr, sizeof(STORE_MSG)));
    }
    // Sends the worker's message and expects the controller's answer `want`.
    void ask(STORE_WORKER* w, int type, int want) {
        send(STORE_MSG_OWNER_WORKER, type, w);
        EXPECT_EQ(answer(w->queue), want);
    }
    static int answer(STORE_MSG_QUEUE* q) {
        // If no answer comes before the timeout, the result is -1. A missing answer therefore
        // shows up as a failed comparison rather than a hang.
        STORE_MSG* m = store_msg_queue_pop_timed(q, 30);
        if (m == nullptr) return -1;
        int type = m->type;
        store_msg_free(m);
        return type;
    }
    // A client of the finished file "<id>.flv" of `len` bytes (or of a
    // download of `len` bytes, `data` prefetched, when `finished` is false),
    // opened at the controller.
    STORE_CLIENT* open(const std::string& id, int64_t len, int max_thread, bool finished,
                       const std::string& data = "") {
        const std::string path = dir.file(id + ".flv");
        // A finished file holds 1000 bytes of 'v' whatever `len` says. The rows use it with
        // lengths 1000 and -1.
        if (finished) write_file(path, std::string(1000, 'v'));
        STORE_CLIENT* c = make_client(t.ctrl, id, path, max_thread, len, data);
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, c);
        // Each open in these rows must be answered with MSG_CTRL_OPEN_OK before a worker is made
        // on the client's entry.
        EXPECT_EQ(answer(c->queue), MSG_CTRL_OPEN_OK);
        return c;
    }
    STORE_WORKER* worker(STORE_CLIENT* c, int64_t from, int64_t len, int buf) {
        STORE_WORKER* w = store_worker_alloc(c->entry, from, len, buf, sizeof(STORE_WORKER));
        // The worker is counted in its entry here. rest_off_without_workers allocates one without
        // this step, which is how that row reaches "worker's size=0".
        store_ctrl_entry_count_worker(c->entry, w, 1);
        return w;
    }
    void close(STORE_CLIENT* c, STORE_WORKER* w) {
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
        EXPECT_EQ(answer(c->queue), MSG_CTRL_BYE);
        // The worker and the client are freed only after the controller's entry count has dropped
        // to zero following the bye.
        EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(t.ctrl) == 0; }));
        if (w != nullptr) store_worker_free(w);
        store_client_free(c);
    }
    const TempDir& dir;
    ACL_WORKQ* wq = acl_workq_create(4, 60, 0, 0);
    TestCtrl t;
};

void client_quit_unknown(const TempDir& dir) {
    Loop loop(dir);
    // The client was never opened, so its quit finds no entry. The controller logs "url(404) not
    // found" and still answers MSG_CTRL_BYE.
    STORE_CLIENT* c = make_client(loop.t.ctrl, "404", dir.file("404.flv"), 5, 2000000);
    loop.send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
    EXPECT_EQ(Loop::answer(c->queue), MSG_CTRL_BYE);
    store_client_free(c);
}

void client_open_without_threads(const TempDir& dir) {
    Loop loop(dir);
    // max_thread is 0 here. The row is fatal, so this child must end with exit code 3 after
    // "max_thread(0) invalid" is logged.
    STORE_CLIENT* c = make_client(loop.t.ctrl, "1", dir.file("1.flv"), 0, 2000000);
    loop.send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, c);
    // The answer is read only to keep the child waiting while the process ends. Its value is not
    // checked.
    Loop::answer(c->queue);
}

void client_ready_before_request(const TempDir& dir) {
    Loop loop(dir);
    STORE_CLIENT* c = make_client(loop.t.ctrl, "2", dir.file("2.flv"), 5, 2000000);
    // READY arrives before any REQUEST for this client, and this row too must end the child.
    loop.send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, c);
    Loop::answer(c->queue);
}

void worker_opens(const TempDir& dir) {
    Loop loop(dir);
    STORE_CLIENT* c = loop.open("3", 1000, 5, true);
    STORE_WORKER* w = loop.worker(c, 0, 1000, 0);
    // The open is sent without reading an answer. The row's "trigger another tm=" line comes from
    // this message.
    loop.send(STORE_MSG_OWNER_WORKER, MSG_WORKER_OPEN, w);
    // The worker then reports a failed open and must be told MSG_CTRL_STOP. Its quit must be
    // answered with MSG_CTRL_BYE before the client closes.
    loop.ask(w, MSG_WORKER_EOPEN, MSG_CTRL_STOP);
    loop.ask(w, MSG_WORKER_QUIT, MSG_CTRL_BYE);
    loop.close(c, w);
}

// The download stream is swapped for a descriptor open for reading only: the
// chunk's write fails as a write to a broken file does.
void worker_ready_write_fails(const TempDir& dir) {
    Loop loop(dir);
    constexpr int64_t kLen = 200000;
    // The download is unfinished, with all 200000 bytes given as prefetched data. The entry
    // therefore has a ".part" path and stream to work on.
    STORE_CLIENT* c = loop.open("4", kLen, 5, false, pattern_bytes(kLen, 1));
    STORE_CTRL_ENTRY* e = c->entry;
    // dup2 places a read-only descriptor of the same ".part" under the stream's own descriptor
    // number. The stream itself is untouched, but its next write fails with EBADF, logged as
    // "write error(Bad file descriptor)".
    int ro = ::open(e->part_path, O_RDONLY);
    ASSERT_GE(ro, 0);
    ASSERT_GE(::dup2(ro, ACL_VSTREAM_SOCK(e->fp)), 0);
    ::close(ro);
    // A chunk of 100000 bytes at offset 0 is logged as "sw->from=0, to=100000" before the failing
    // write.
    STORE_WORKER* w = loop.worker(c, 0, 100000, 100000);
    std::memset(w->data, 'w', 100000);
    w->dlen = 100000;
    loop.ask(w, MSG_WORKER_READY, MSG_CTRL_STOP);
    loop.ask(w, MSG_WORKER_QUIT, MSG_CTRL_BYE);
    loop.close(c, w);
}

void worker_quits_unknown_length(const TempDir& dir) {
    Loop loop(dir);
    // Length -1 is an unknown content length. The worker's range is open-ended too, and its quit
    // logs "download over, content_length=-1".
    STORE_CLIENT* c = loop.open("5", -1, 1, true);
    STORE_WORKER* w = loop.worker(c, 0, -1, 0);
    loop.ask(w, MSG_WORKER_QUIT, MSG_CTRL_BYE);
    loop.close(c, w);
}

void rest_off_without_workers(const TempDir& dir) {
    Loop loop(dir);
    STORE_CLIENT* c = loop.open("6", 1000, 5, true);
    // Unlike Loop::worker, this worker is never counted in the entry. The entry therefore has no
    // workers when REST_OFF arrives, and the row is fatal.
    STORE_WORKER* w = store_worker_alloc(c->entry, 0, 1000, 0, sizeof(STORE_WORKER));
    loop.send(STORE_MSG_OWNER_WORKER, MSG_WORKER_REST_OFF, w);
    Loop::answer(w->queue);
}

// --- Cache files, the trailer, the worker thread ---

void unlink_missing_part(const TempDir& dir) {
    TestCtrl t;
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "7", dir.file("7.flv"), 5, 2000000, "", 0);
    ASSERT_EQ(store_file_check(e), STORE_FILE_NEW);  // the working file is never made
    // No ".part" was made, so the unlink at the end of the download fails with ENOENT, logged as
    // ".part) error(No such file or directory)".
    on_download_over(e);
    drop_entry(e);
}

void eopen_answered_wrongly(const TempDir& dir) {
    TestCtrl t;
    // worker_start is made to fail, and the controller's answer is queued in advance as
    // MSG_CTRL_GOON. store_worker_eopen thus reads an answer other than MSG_CTRL_STOP and ends the
    // process.
    t.ctrl->ops.worker_start = [](STORE_WORKER*) { return -1; };
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "8", dir.file("8.flv"), 5, 2000000);
    STORE_WORKER* w = store_worker_alloc(e, 0, 1000, 0, sizeof(STORE_WORKER));
    store_msg_queue_push(w->queue, store_msg_ctrl(MSG_CTRL_GOON, w));
    store_worker_start(t.ctrl, w, 0);
}

// A ".part" file of 1000 body bytes followed by a trailer of the given range
// records and a control record naming `n` of them; `bad_ctl` spoils the
// control record's checksum.
void resume_from_trailer(const TempDir& dir, std::vector<std::pair<int64_t, int64_t>> ranges,
                         int32_t n, bool bad_ctl) {
    constexpr int64_t kLen = 1000;
    // Each record is STORE_STAT_RECORD bytes long. It holds a little-endian 16-bit checksum in
    // bytes 0 and 1, `a` in bytes 8 to 15, `b` in 16 to 23, and the low `c_bytes` bytes of `c`
    // from byte 24; every other byte stays zero.
    auto record = [](uint64_t a, uint64_t b, uint64_t c, int c_bytes, bool spoil) {
        unsigned char rec[STORE_STAT_RECORD] = {};
        for (int i = 0; i < 8; i++) rec[8 + i] = static_cast<unsigned char>(a >> (8 * i));
        for (int i = 0; i < 8; i++) rec[16 + i] = static_cast<unsigned char>(b >> (8 * i));
        for (int i = 0; i < c_bytes; i++) rec[24 + i] = static_cast<unsigned char>(c >> (8 * i));
        // The checksum is taken over the whole record while its own two bytes are still zero.
        // `spoil` flips its lowest bit so it no longer matches.
        uint16_t sum = store_stat_checksum(rec, sizeof(rec));
        if (spoil) sum ^= 1;
        rec[0] = static_cast<unsigned char>(sum);
        rec[1] = static_cast<unsigned char>(sum >> 8);
        return std::string(reinterpret_cast<char*>(rec), sizeof(rec));
    };
    std::string file(kLen, 'b');
    // Range records carry (begin, end, end). The control record then carries the body length, 0
    // and the count `n` in four bytes. Example: {{0, 500}} with n 1 gives 1000 'b' bytes, a record
    // (0, 500, 500) and a control record (1000, 0, 1).
    for (const auto& r : ranges) file += record(r.first, r.second, r.second, 8, false);
    file += record(kLen, 0, static_cast<uint32_t>(n), 4, bad_ctl);
    write_file(dir.file("9.flv.part"), file);
    TestCtrl t;
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "9", dir.file("9.flv"), 5, kLen);
    // Only the ".part" exists, not "9.flv", so the check reports a partial download whose trailer
    // store_stat_rest then reads.
    ASSERT_EQ(store_file_check(e), STORE_FILE_PARTIAL);
    store_stat_rest(e);
    drop_entry(e);
}

void logger_unreachable(const TempDir& dir) {
    HTTP_CTRL* hc = http_ctrl_create(nullptr, dir.folder().c_str(), "", 0);
    // The port was found free on loopback, so the connect fails and the write must return -1.
    http_ctrl_set_logger(hc, "127.0.0.1", platform::free_loopback_port());
    EXPECT_EQ(http_logger_write(hc, "client_download_stat:uid=1\r\n"), -1);
    http_ctrl_free(hc);
}

// --- The acceleration job and the hand-off ---

// A diverted exchange without upstream connection whose video is in the
// cache already: the job answers the browser from the finished file.
void accel_job_from_finished_file(const TempDir& dir) {
    // This length must equal the response's Content-Length. The cached file's name is the resource
    // id built from the URL and this length.
    constexpr int64_t kLen = 1048576;
    ACL_WORKQ* wq = acl_workq_create(4, 60, 0, 0);
    HTTP_CTRL* hc = http_ctrl_create(wq, dir.folder().c_str(), "", 0);
    ASSERT_EQ(store_ctrl_start(&hc->ctrl), 0);
    http_accel_init(hc, wq, 5, nullptr);

    HTTP_HDR_REQ* req = http_hdr_req_new();
    http_hdr_append_entry(&req->hdr, http_hdr_entry_new("GET /v/clip.flv HTTP/1.1"));
    http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Host", "video.example"));
    ASSERT_EQ(http_hdr_req_parse_all(req), 0);
    HTTP_HDR_RES* res = http_hdr_res_new();
    http_hdr_append_entry(&res->hdr, http_hdr_entry_new("HTTP/1.1 200 OK"));
    http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Length", "1048576"));
    http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Type", "video/x-flv"));
    ASSERT_EQ(http_hdr_res_parse(res), 0);

    const std::string url = "http://video.example/v/clip.flv";
    uint64_t id = 0;
    ASSERT_EQ(resource_id_build(url.data(), static_cast<int>(url.size()), kLen, &id), 0);
    write_file(dir.file(std::to_string(id) + ".flv"), std::string(kLen, 'v'));
    ACL_VSTREAM* browser = acl_vstream_fopen(dir.file("browser").c_str(),
                                             platform::FD_WRITE | platform::FD_CREATE, 0600, 8192);
    ASSERT_NE(browser, nullptr);
    // Completion is judged by the controller's entry count returning to zero, not by this call.
    http_accel_run(new HTTP_ACCEL_ARG{browser, nullptr, req, res, nullptr});
    EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(&hc->ctrl) == 0; }));
    // The controller is stopped before the work queue it uses is destroyed and before hc, which
    // holds it, is freed.
    store_ctrl_stop(&hc->ctrl);
    acl_workq_destroy(wq);
    http_ctrl_free(hc);
}

void hand_off_refused(const TempDir& dir) {
    HTTP_COMPLETION rc{};
    // snprintf bounds each copy by its field's size and always ends it with a terminator.
    std::snprintf(rc.rc, sizeof(rc.rc), "%s", "123456789");
    std::snprintf(rc.path, sizeof(rc.path), "%s", dir.file("123456789.flv").c_str());
    std::snprintf(rc.caption, sizeof(rc.caption), "%s", "clip");
    rc.content_length = 2000000;
    http_accel_add_resource(&rc);  // nobody logged in: the list refuses it
}

// --- The P2P worker's chunks at the controller, and its registry ---

struct P2pDownload {
    // kLen is 1048576 bytes. The P2P zone is its last kZone bytes, from 1044576 to the end.
    static constexpr int64_t kLen = 1 << 20;
    static constexpr int64_t kZone = 4000;
    explicit P2pDownload(const TempDir& dir, const char* session_ip = "") {
        hc = http_ctrl_create(nullptr, dir.folder().c_str(), session_ip, 7000);
        client = http_client_alloc(&hc->ctrl, "5151", dir.file("5151.flv").c_str(), 5, kLen,
                                   nullptr, 0, nullptr, nullptr, nullptr, nullptr);
        client->client.can_save = 1;
        client->client.sync_stop = 1;
        e = http_ctrl_entry_new(&hc->ctrl, &client->client);
        EXPECT_EQ(store_file_check(e), STORE_FILE_NEW);
        // The download starts new: store_file_check must see no file, and the open must succeed,
        // before any piece is handed over.
        EXPECT_EQ(store_file_open(e, 0), 0);
        he = reinterpret_cast<HTTP_CTRL_ENTRY*>(e);
        he->p2p_off_begin = kLen - kZone;
        he->p2p_off_dlen = kZone;
        w = p2p_worker_create(e, kLen - kZone, kZone);
        he->p2p_worker = w;
        // The first piece came 10 s after the start, 2 s after the last count.
        he->p2p_first_start = store_time_now() - 10;
        hc->p2p_speed_time = store_time_now() - 2;
    }
    ~P2pDownload() {
        while (STORE_MSG* m = store_msg_queue_pop_timed(w->worker.queue, 0)) store_msg_free(m);
        // Teardown runs from the inside out: worker, file, entry, client, then the control.
        p2p_worker_free(w);
        store_file_close(e);
        drop_entry(e);
        http_client_free(client);
        http_ctrl_free(hc);
    }
    void piece(int64_t from, int64_t len) {
        // Each piece replaces the worker's buffer with a fresh one of exactly `len` bytes of 'p'.
        std::free(w->worker.data);
        w->worker.data = static_cast<char*>(std::malloc(static_cast<std::size_t>(len)));
        std::memset(w->worker.data, 'p', static_cast<std::size_t>(len));
        w->worker.from = from;
        w->worker.dlen = len;
        // The hook must report the message as handled (1). A 1000-byte piece at 1044576 is logged
        // as "i=0, begin=1044576, end=1045576".
        EXPECT_EQ(http_ctrl_p2p_hook(MSG_P2P_WORKER_READY, &hc->ctrl, w), 1);
    }
    HTTP_CTRL* hc;
    HTTP_CLIENT* client;
    STORE_CTRL_ENTRY* e;
    HTTP_CTRL_ENTRY* he;
    P2P_WORKER* w;
};

void p2p_pieces(const TempDir& dir) {
    P2pDownload d(dir);
    d.piece(P2pDownload::kLen - P2pDownload::kZone, 1000);
    d.piece(P2pDownload::kLen - P2pDownload::kZone, 1000);  // again: already received
}

void p2p_push_of_nothing(const TempDir& dir) {
    P2pDownload d(dir, "127.0.0.1");
    // The worker's resource is registered along with its queue before the push.
    ASSERT_EQ(p2p_rc_add(d.w->rc, d.w, d.w->worker.queue), 0);
    // Both numbers of the delivery are zero, so the push sees a size of 0 and the row expects the
    // process to end.
    P2P_DATA_DELIVERY range{d.w->rc, 0, 0};
    p2p_rc_data_push(d.w->rc, "x", &range);
}

// --- The pipe ---

int no_data(NAMED_PIPE*, const char*, int, void*) { return 0; }

void pipe_name_too_long(const TempDir&) {
    NAMED_PIPE* pipe = named_pipe_create();
    // The name is 300 characters long. "_pipe_initial" reports that its buffer is not big enough,
    // and the row expects the process to end.
    const std::string name(300, 'P');
    named_pipe_listener_start(pipe, false, ".", name.c_str(), "STP", no_data, nullptr);
}

struct Row {
    // The name that must open each expected line.
    const char* fn;
    // Each text must appear on some line owned by fn.
    std::vector<std::string> texts;
    void (*run)(const TempDir&);
    // Fatal rows run in a death-test child that must exit with code 3.
    bool fatal;
};

// store_stat_rest has three rows, one per trailer defect: a spoiled control checksum, a count that
// disagrees with the records, and a record whose begin is past its end.
const Row kRows[] = {
    {"msg_client_open", {"max_thread(0) invalid"}, client_open_without_threads, true},
    {"msg_client_ready",
     {"please send MSG_CLIENT_REQUEST first"},
     client_ready_before_request,
     true},
    {"msg_client_quit",
     {"url(404) not found", "Ok, send bye to client"},
     client_quit_unknown,
     false},
    {"msg_worker_open", {"trigger another tm="}, worker_opens, false},
    {"msg_worker_ready",
     {"ok find it, sw->from=0, to=100000", "write error(Bad file descriptor)"},
     worker_ready_write_fails,
     false},
    {"msg_worker_quit", {"download over, content_length=-1"}, worker_quits_unknown_length, false},
    {"msg_worker_rest_off", {"worker's size=0"}, rest_off_without_workers, true},
    {"on_download_over",
     {"unlink file(", ".part) error(No such file or directory)"},
     unlink_missing_part,
     false},
    {"store_worker_eopen", {"control msg(", "!= MSG_CTRL_STOP("}, eopen_answered_wrongly, true},
    {"store_stat_rest",
     {"checksum error"},
     [](const TempDir& d) {
         resume_from_trailer(d, {{0, 500}}, 1, true);
     },
     false},
    {"store_stat_rest",
     {"nitem(2) !=1"},
     [](const TempDir& d) {
         // One range record, but the control record names 2.
         resume_from_trailer(d, {{0, 500}}, 2, false);
     },
     false},
    {"store_stat_rest",
     {"off_begin(500) >= off_end(100)"},
     [](const TempDir& d) {
         // The record runs from 500 to 100 and is the only item named, so the begin-against-end
         // check fails.
         resume_from_trailer(d, {{500, 100}}, 1, false);
     },
     false},
    {"http_logger_write", {"can't connect logger server(127.0.0.1:"}, logger_unreachable, false},
    {"http_accel_thread", {"can_save(", "part_save("}, accel_job_from_finished_file, false},
    {"add_rc_thread",
     {"add resource, rc(123456789)", "resource_add error"},
     hand_off_refused,
     false},
    {"msg_p2p_worker_ready",
     {"already received,rc=5151", "i=0, begin=1044576, end=1045576", ">> rc(5151): cur speed="},
     p2p_pieces,
     false},
    {"p2p_rc_data_push", {"range->size(0) invalid"}, p2p_push_of_nothing, true},
    {"_pipe_initial", {"pipe name size is not enough!"}, pipe_name_too_long, true},
};

// Every debug line of the store, its P2P control, the start-up and
// acceleration section and the resource list.
const std::string kSections =
    std::to_string(ACL_DEBUG_STORE) + ":2;" + std::to_string(ACL_DEBUG_P2P_CONTROL) + ":2;" +
    std::to_string(ACL_DEBUG_STARTUP) + ":2;" + std::to_string(ACL_DEBUG_RESOURCES) + ":2";

// Rows run one after another. Each gets its own folder and log file, with the debug sections set
// before it and ended after it.
TEST(LogVocabulary, EachLineNamesTheFunctionThatOwnsIt) {
    int n = 0;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.fn);
        TempDir dir;
        const std::string log_path = dir.file("row" + std::to_string(++n) + ".log");
        acl_debug_init(kSections.c_str());
        if (row.fatal) {
            // The child opens the log file itself, and any stderr output is accepted; only exit
            // code 3 is checked. The parent reads the file after the child has died, since the
            // folder belongs to the parent.
            EXPECT_EXIT(
                {
                    acl_msg_open(log_path.c_str(), "log");
                    row.run(dir);
                },
                ::testing::ExitedWithCode(3), "");
        } else {
            // The capture lasts until the end of this block, so it is over before the file is read
            // below.
            LogCapture log(log_path);
            row.run(dir);
        }
        acl_debug_end();
        // Each expected text is searched in the whole log, and the log is printed in full when one
        // is missing.
        const std::string log = tarvo_test::read_file(log_path);
        for (const std::string& text : row.texts)
            EXPECT_TRUE(has_line(log, row.fn, text)) << text << "\n" << log;
    }
}

}  // namespace
