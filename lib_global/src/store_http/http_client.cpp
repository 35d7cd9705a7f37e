// A browser served from the cache file: the client's whole conversation.
#include "store_http/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "acl_msg.h"
#include "acl_timer.h"
#include "acl_vstream.h"
#include "http_chat_sync.h"
#include "http_hdr_req.h"
#include "http_res.h"
#include "store/store_ctrl.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_time.h"
#include "store_http/http_confirm.h"

namespace {

// Heap record handed to the timer. It is freed by the request loop after fn runs, or by
// acl_timer_free if it is still pending at exit.
struct CHECK_ITEM {
    STORE_CTRL* ctrl;
    HTTP_CLIENT* client;
    void (*fn)(CHECK_ITEM*);
};

void send(STORE_CTRL* ctrl, int type, HTTP_CLIENT* c) {
    store_msg_queue_push(ctrl->queue, store_msg_client(type, &c->client));
}

void quit(STORE_CTRL* ctrl, HTTP_CLIENT* c) {
    // The quitting flag makes the call idempotent, so the controller gets at most one
    // MSG_CLIENT_QUIT per client.
    if (c->quitting) return;
    c->quitting = 1;
    send(ctrl, MSG_CLIENT_QUIT, c);
}

// Reads what the browser sent, without waiting, and drops it: only a closed
// connection matters.
void check_client_fn(CHECK_ITEM* item) {
    HTTP_CLIENT* c = item->client;
    if (c->browser == nullptr) return;
    bool closed = false;
    // With a zero timeout the wait only polls. A read is tried only when the socket is readable,
    // and the bytes read are discarded.
    if (acl_read_wait(ACL_VSTREAM_SOCK(c->browser), 0) == 0) {
        char buf[1024];
        closed = acl_vstream_read(c->browser, buf, sizeof(buf)) == ACL_VSTREAM_EOF;
    }
    if (closed) {
        acl_debug(ACL_DEBUG_STORE, 2)("%s: client closed socket, quit now", __func__);
        quit(item->ctrl, c);
    } else {
        acl_debug(ACL_DEBUG_STORE, 3)("%s(%d); time out now", __func__, __LINE__);
    }
}

void schedule_check(ACL_TIMER* timer, STORE_CTRL* ctrl, HTTP_CLIENT* c) {
    // The item is zeroed and then fully set. Its ownership passes to the timer.
    auto* item = static_cast<CHECK_ITEM*>(std::calloc(1, sizeof(CHECK_ITEM)));
    if (item == nullptr) acl_msg_fatal("%s(%d): calloc error", __func__, __LINE__);
    *item = CHECK_ITEM{ctrl, c, check_client_fn};
    acl_timer_request(timer, item, HTTP_CLIENT_CHECK);
}

void msg_data_ready(STORE_CTRL* ctrl, HTTP_CLIENT* c) {
    // A non-negative result means the client wants more, so READY asks the controller for the next
    // data. A negative one means the body is complete or a read or write failed, and either way
    // the client quits.
    if (http_invoke_reply(ctrl, c) >= 0) {
        send(ctrl, MSG_CLIENT_READY, c);
        return;
    }
    acl_debug(ACL_DEBUG_STORE, 2)("%s: client quit now", __func__);
    quit(ctrl, c);
}

void msg_stop(STORE_CTRL* ctrl, HTTP_CLIENT* c) {
    acl_debug(ACL_DEBUG_STORE, 2)("%s: get msg stop", __func__);
    quit(ctrl, c);
}

// The running download under the client's id is another resource, or the
// store cannot hold the download: the browser gets the rest of its own body
// straight from its upstream connection, and nothing of it is cached.
int relay_own_body(HTTP_CLIENT* c) {
    // The upstream stream is detached from the client and from its response context before
    // relaying. It is closed below on every path.
    ACL_VSTREAM* server = c->client.server;
    c->client.server = nullptr;
    auto* body = static_cast<HTTP_RES*>(server->context);
    server->context = nullptr;
    int rc = body != nullptr ? 0 : -1;
    char buf[HTTP_CLIENT_PIECE];
    // When rest_dlen < 0 the length is unknown, so the loop reads until the upstream ends and that
    // counts as success. With a known length, an early end fails.
    while (rc == 0 && c->rest_dlen != 0) {
        int want = static_cast<int>(
            c->rest_dlen < 0 ? sizeof(buf) : std::min<int64_t>(sizeof(buf), c->rest_dlen));
        int n = http_res_body_get_sync2(body, server, buf, want);
        if (n <= 0) {
            if (c->rest_dlen > 0) rc = -1;
            break;
        }
        if (c->browser == nullptr ||
            acl_vstream_writen(c->browser, buf, static_cast<std::size_t>(n)) == ACL_VSTREAM_EOF) {
            rc = -1;
            break;
        }
        // Only a known length is counted down. An unknown one stays -1 until the upstream ends.
        if (c->rest_dlen > 0) c->rest_dlen -= n;
    }
    if (rc != 0)
        acl_msg_error("%s(%d): relay to client error, rest_dlen=%lld", __func__, __LINE__,
                      static_cast<long long>(c->rest_dlen));
    acl_vstream_close(server);
    return rc;
}

}  // namespace

HTTP_CLIENT* http_client_alloc(STORE_CTRL* ctrl, const char* id, const char* path, int max_thread,
                               int64_t content_length, const char* data, int64_t dlen,
                               ACL_VSTREAM* server, ACL_VSTREAM* browser, HTTP_HDR_REQ* hdr_req,
                               HTTP_HDR_RES* hdr_res) {
    auto* c = reinterpret_cast<HTTP_CLIENT*>(store_client_alloc(&ctrl->pool, id, path, max_thread,
                                                                content_length, data, dlen, server,
                                                                sizeof(HTTP_CLIENT)));
    c->browser = browser;
    c->hdr_req = hdr_req;
    c->hdr_res = hdr_res;
    // These are the body bytes still owed after the prefetched part. Example: content_length 1000
    // and client.dlen 200 give 800. An unknown length (-1) stays -1.
    c->rest_dlen = content_length < 0 ? -1 : content_length - c->client.dlen;
    c->client.sync_stop = 1;
    if (hdr_req != nullptr) {
        // The request's host is stored in lower case as the origin, so the same host spelled
        // differently maps to the same origin in http_confirm_stored.
        std::snprintf(c->client.origin, sizeof(c->client.origin), "%s", hdr_req->host);
        for (char* p = c->client.origin; *p != '\0'; ++p)
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return c;
}

void http_client_free(HTTP_CLIENT* client) { store_client_free(&client->client); }

int http_client_open(HTTP_CLIENT* client, STORE_CTRL* ctrl) {
    // Synchronous open: one request, then a blocking wait for the single reply. Any reply other
    // than MSG_CTRL_OPEN_OK fails.
    send(ctrl, MSG_CLIENT_REQUEST, client);
    STORE_MSG* msg = store_msg_queue_pop(client->client.queue);
    if (msg == nullptr) acl_msg_fatal("%s(%d): msg pop null", __func__, __LINE__);
    store_msg_check_ctx(msg, &client->client, __func__, __LINE__);
    int type = msg->type;
    store_msg_free(msg);
    if (type == MSG_CTRL_OPEN_OK) return 0;
    acl_msg_error("%s(%d): open request error, msg(%d)", __func__, __LINE__, type);
    return -1;
}

int http_invoke_reply(STORE_CTRL* ctrl, HTTP_CLIENT* c) {
    (void)ctrl;
    STORE_CLIENT* sc = &c->client;
    // Each call resumes at position. Position advances only when more is owed, so the next
    // DATA_READY continues where this call stopped.
    if (acl_vstream_fseek(sc->fp, sc->position) < 0) {
        acl_msg_error("%s(%d): fseek error(%s)", __func__, __LINE__, acl_vstream_strerror(sc->fp));
        return -1;
    }
    int64_t n = sc->avail;
    // Sends avail bytes, capped at what the body still owes. Example: avail 4096 and rest_dlen
    // 1000 send 1000 bytes, rest_dlen becomes 0, and the call returns -1.
    if (c->rest_dlen != -1 && c->rest_dlen != 0) {
        n = std::min(n, c->rest_dlen);
        c->rest_dlen -= n;
    }
    char buf[HTTP_CLIENT_PIECE];
    while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<int64_t>(n, sizeof(buf)));
        if (acl_vstream_readn(sc->fp, buf, k) == ACL_VSTREAM_EOF) {
            acl_msg_error("%s(%d): read from file error(%s)", __func__, __LINE__,
                          acl_vstream_strerror(sc->fp));
            return -1;
        }
        if (c->browser == nullptr || acl_vstream_writen(c->browser, buf, k) == ACL_VSTREAM_EOF) {
            acl_msg_error("%s(%d): write to client error, rest_dlen=%d", __func__, __LINE__,
                          static_cast<int>(c->rest_dlen));
            return -1;
        }
        n -= static_cast<int64_t>(k);
    }
    if (c->rest_dlen == -1 || c->rest_dlen > 0) {
        // When the call returns 0, n was not capped, so exactly avail bytes were sent and position
        // moves past all of them.
        sc->position += sc->avail;
        return 0;
    }
    return -1;  // the browser has the whole body
}

int http_client_request(STORE_CTRL* ctrl, HTTP_CLIENT* client) {
    // Confirmation runs before the open request, so a file it rejects is already marked fresh when
    // the controller opens it.
    http_confirm_stored(client);
    if (http_client_open(client, ctrl) != 0) {
        if (client->client.server != nullptr) {
            // Without a cache file the browser is still owed the body.
            if (!client->client.other)
                acl_msg_warn("%s(%d): %s: the store cannot hold it, relaying from upstream",
                             __func__, __LINE__, client->client.id);
            return relay_own_body(client);
        }
        return -1;
    }
    // A non-zero result from on_open makes the client quit before any data is sent. It still waits
    // for BYE in the loop below.
    if (client->on_open != nullptr && client->on_open(client, client->on_open_arg) != 0)
        quit(ctrl, client);
    else
        send(ctrl, MSG_CLIENT_READY, client);
    ACL_TIMER* timer = acl_timer_new();
    schedule_check(timer, ctrl, client);
    time_t last_check = acl_timer_now();
    for (;;) {
        // Runs every check that has come due and frees its item. The checks are the only way a
        // closed browser is noticed while no data flows.
        while (auto* item = static_cast<CHECK_ITEM*>(acl_timer_popup(timer))) {
            time_t now = acl_timer_now();
            acl_debug(ACL_DEBUG_STORE, 3)("%s(%d): trigger one to check client, inter=%ld",
                                          __func__, __LINE__, static_cast<long>(now - last_check));
            last_check = now;
            item->fn(item);
            std::free(item);
        }
        time_t wait = acl_timer_left(timer);
        // A negative value means no check is pending. A new one is scheduled unless the client is
        // already quitting. The wait is then a full interval.
        if (wait < 0) {
            if (!client->quitting) schedule_check(timer, ctrl, client);
            wait = HTTP_CLIENT_CHECK;
        } else if (wait == 0) {
            wait = HTTP_CLIENT_CHECK;
        }
        STORE_MSG* msg = store_msg_queue_pop_timed(client->client.queue, static_cast<int>(wait));
        if (msg == nullptr) {
            acl_debug(ACL_DEBUG_STORE, 3)("%s: queue msg time out", __func__);
            continue;
        }
        store_msg_check_ctx(msg, &client->client, __func__, __LINE__);
        int type = msg->type;
        store_msg_free(msg);
        // After QUIT, only BYE matters. Late DATA_READY or STOP messages would otherwise try to
        // write to a client that is leaving.
        if (client->quitting && type != MSG_CTRL_BYE) {
            acl_debug(ACL_DEBUG_STORE, 2)("%s: client is quiting, ignore msg(%d)", __func__, type);
            continue;
        }
        if (type == MSG_CTRL_BYE) {
            acl_debug(ACL_DEBUG_STORE, 2)("%s: client exit", __func__);
            break;
        }
        if (type == MSG_CTRL_DATA_READY)
            msg_data_ready(ctrl, client);
        else if (type == MSG_CTRL_STOP)
            msg_stop(ctrl, client);
        else
            acl_msg_error("%s(%d): msg_type(%d) invalid", __func__, __LINE__, type);
    }
    // Frees the check items still pending with std::free, the same allocator schedule_check used.
    acl_timer_free(timer, std::free);
    return 0;
}
