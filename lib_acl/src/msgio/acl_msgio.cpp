// The message channel: framing, reception on the loop, dispatch, sending.
#include "acl_msgio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fd_file.h"
#include "platform/socket.h"

namespace {

// Handlers registered with a null channel land in this record's table, and dispatch consults it
// after each channel's own table. acl_msgio_init creates it and acl_msgio_end frees it, after
// which registering with a null channel is fatal.
ACL_MSGIO* g_default = nullptr;  // the process-wide channel, set at start-up

// Stores v least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01; the reader
// and any peer must use the same order.
void put_le32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_le32(const char* p) {
    std::uint32_t v = 0;
    // Each byte is cast to unsigned char first, so a byte such as 0xff adds only its own eight
    // bits and does not sign-extend into the higher ones.
    for (int i = 0; i < 4; i++)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Copies at most size - 1 bytes and always ends dst with a NUL, so size must be at least 1. For
// example, size 8 and a 12-character source keep the first 7 characters.
void copy_text(char* dst, std::size_t size, const std::string& src) {
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Calls the handlers of `type` in `regs`; -1 as soon as one fails. Handlers
// may register or remove handlers meanwhile: the walk goes by index and holds
// the table alive.
int walk(std::shared_ptr<ACL_MSGIO_REGS> regs, ACL_MSGIO* mio, const ACL_MSGIO_MSG* msg) {
    if (!regs) return 0;
    for (std::size_t i = 0; i < regs->size(); i++) {
        if ((*regs)[i].type != msg->type) continue;
        for (std::size_t j = 0; j < (*regs)[i].handlers.size(); j++) {
            // The handler is copied by value because a handler that registers another may grow the
            // vector and move its elements.
            ACL_MSGIO_HANDLER h = (*regs)[i].handlers[j];
            if (h.fn(static_cast<int>(msg->type), mio, msg, h.arg) < 0) return -1;
            // If a handler emptied the table, for example through acl_msgio_unreg_all, the walk
            // stops here instead of indexing past the end.
            if (i >= regs->size()) return 0;
        }
    }
    return 0;
}

// The channel's own table runs first, then the default table, unless the channel is the default
// record itself, which would run the same table twice. A failure in the first table skips the
// second, and -1 makes the reader callbacks stop the connection's reading.
int dispatch(ACL_MSGIO* mio, const ACL_MSGIO_MSG* msg) {
    int rc = walk(mio->regs, mio, msg);
    if (rc == 0 && g_default != nullptr && g_default != mio) rc = walk(g_default->regs, mio, msg);
    if (rc < 0) acl_msg_error("%s: msgio_entry_walk return error, type=%u", __func__, msg->type);
    return rc;
}

// ---- reception on the loop ----------------------------------------------------

// Largest body accepted for `type`; -1 refuses the type.
int body_bound(const ACL_MSGIO* mio, unsigned int type) {
    // With no limits set, every type is accepted up to ACL_MSGIO_BODY_MAX. Once any limit exists,
    // unlisted types get -1, which even a zero length exceeds. With limits {(5, 100)}, type 5
    // allows 0..100 and type 6 is refused.
    if (mio->limits.empty()) return ACL_MSGIO_BODY_MAX;
    for (const auto& l : mio->limits) {
        if (l.first == type) return l.second;
    }
    return -1;
}

// Declared ahead because next_header and read_body both re-arm it.
int read_header(ACL_ASTREAM* a, void* ctx, char* data, int dlen);

int next_header(ACL_ASTREAM* a, ACL_MSGIO* mio) {
    // Rebinds the read callback to read_header with mio as context, then asks the loop for exactly
    // one header's worth of bytes.
    acl_aio_ctl(a, ACL_AIO_CTL_READ_FN, read_header, ACL_AIO_CTL_CTX, mio, ACL_AIO_CTL_END);
    return acl_aio_readn(a, ACL_MSGIO_HDR_LEN) < 0 ? -1 : 0;
}

int read_body(ACL_ASTREAM* a, void* ctx, char* data, int dlen) {
    auto* mio = static_cast<ACL_MSGIO*>(ctx);
    // The loop was asked for hdr_dlen bytes, so any other count is treated as a broken stream.
    if (dlen != mio->hdr_dlen) {
        acl_msg_error("%s: dlen=%d, hdr.dlen=%d", __func__, dlen, mio->hdr_dlen);
        return -1;
    }
    ACL_MSGIO_MSG msg{mio->hdr_type, dlen, data};  // the line buffer ends with a NUL
    if (dispatch(mio, &msg) < 0) return -1;
    // After a body is handled, the channel goes straight back to waiting for the next header.
    return next_header(a, mio);
}

int read_header(ACL_ASTREAM* a, void* ctx, char* data, int dlen) {
    auto* mio = static_cast<ACL_MSGIO*>(ctx);
    if (dlen != ACL_MSGIO_HDR_LEN) {
        acl_msg_error("%s: dlen=%d, size=%d", __func__, dlen, ACL_MSGIO_HDR_LEN);
        return -1;
    }
    // The header carries the type at offset 0 and the body length at offset 4, both little-endian.
    mio->hdr_type = get_le32(data);
    // A length above INT_MAX turns negative in the cast and is refused by the check below.
    mio->hdr_dlen = static_cast<int>(get_le32(data + 4));
    int max = body_bound(mio, mio->hdr_type);
    if (mio->hdr_dlen < 0 || mio->hdr_dlen > max) {
        acl_msg_error("%s: dlen=%d invalid, type=%u, max=%d", __func__, mio->hdr_dlen,
                      mio->hdr_type, max);
        return -1;
    }
    // A zero-length body is dispatched at once with an empty text, since there is nothing to read.
    if (mio->hdr_dlen == 0) {
        ACL_MSGIO_MSG msg{mio->hdr_type, 0, ""};
        if (dispatch(mio, &msg) < 0) return -1;
        return next_header(a, mio);
    }
    // Only the callback changes here; the context stays the mio set by next_header, which
    // read_body relies on.
    acl_aio_ctl(a, ACL_AIO_CTL_READ_FN, read_body, ACL_AIO_CTL_END);
    return acl_aio_readn(a, mio->hdr_dlen) < 0 ? -1 : 0;
}

// Last callback of an asynchronous channel: the record goes with it.
int on_close(ACL_ASTREAM*, void* ctx) {
    auto* mio = static_cast<ACL_MSGIO*>(ctx);
    // Only closes started by acl_msgio_close, or closes of a listener, are silent; any other close
    // of a channel is logged.
    if (!mio->closing && mio->type != ACL_MSGIO_TYPE_LISTEN)
        acl_msg_error("%s: close it now", __func__);
    // Drops this channel's share of the handler table. Accepted channels share the listener's
    // table, which lives on while other holders remain.
    mio->regs.reset();
    delete mio;
    return 0;
}

// Turns an astream into a receiving channel connection.
void start_reading(ACL_MSGIO* mio) {
    // The close callback, time-out and context are set before the first read is armed, so every
    // callback finds mio.
    acl_aio_ctl(mio->astream, ACL_AIO_CTL_CLOSE_FN, on_close, ACL_AIO_CTL_TIMEOUT, mio->timeout,
                ACL_AIO_CTL_CTX, mio, ACL_AIO_CTL_END);
    next_header(mio->astream, mio);
}

int wait_accept_msg(ACL_ASTREAM* client, void* ctx) {
    auto* listener = static_cast<ACL_MSGIO*>(ctx);
    // Each accepted client gets its own record. The handler table is shared with the listener, so
    // later registrations on the listener reach it. The limits are copied, so later limit changes
    // on the listener do not.
    auto* mio = new ACL_MSGIO;
    mio->type = ACL_MSGIO_TYPE_ACCEPT;
    mio->aio = listener->aio;
    mio->astream = client;
    mio->fd = acl_aio_vstream(client)->fd;
    mio->timeout = listener->timeout;
    mio->regs = listener->regs;
    mio->limits = listener->limits;
    copy_text(mio->addr, sizeof(mio->addr), acl_aio_vstream(client)->addr_peer);
    start_reading(mio);
    return 0;
}

// ---- sending ----------------------------------------------------------------

// Writes all of buf on a socket from any thread, waiting while it would
// block. Bytes written before a failure go to *sent.
int write_all_fd(int fd, const char* buf, std::size_t len, std::size_t* sent) {
    *sent = 0;
    while (*sent < len) {
        long n = platform::sock_send(fd, buf + *sent, len - *sent);
        if (n > 0) {
            *sent += static_cast<std::size_t>(n);
            continue;
        }
        // A send cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits for room with no time limit, and an interrupted wait goes around the loop
            // again.
            if (platform::fd_wait(fd, platform::WAIT_WRITE, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        // A send returning 0, or any other error, ends the write.
        return -1;
    }
    return 0;
}

std::string frame(int type, const void* data, int dlen) {
    // Builds the header followed by the body in one buffer. For type 3 and dlen 5 this gives
    // HDR_LEN + 5 bytes with 3 and 5 in the two header words.
    std::string buf(ACL_MSGIO_HDR_LEN + static_cast<std::size_t>(dlen > 0 ? dlen : 0), '\0');
    put_le32(buf.data(), static_cast<std::uint32_t>(type));
    put_le32(buf.data() + 4, static_cast<std::uint32_t>(dlen > 0 ? dlen : 0));
    if (dlen > 0) std::memcpy(buf.data() + ACL_MSGIO_HDR_LEN, data, static_cast<std::size_t>(dlen));
    return buf;
}

int send_blocking(int fd, const std::string& buf) {
    std::size_t sent = 0;
    if (write_all_fd(fd, buf.data(), buf.size(), &sent) == 0) return 0;
    // The count of bytes sent tells whether the failure came inside the header or inside the body;
    // only the log message differs.
    if (sent < ACL_MSGIO_HDR_LEN)
        acl_msg_error("%s: write error(%s)", __func__, std::strerror(errno));
    else
        acl_msg_error("%s: write msg body error(%s)", __func__, std::strerror(errno));
    return -1;
}

}  // namespace

void acl_msgio_init(void) {
    // Calling init again keeps the existing record. The default record has no stream and only
    // carries registrations.
    if (g_default == nullptr) {
        g_default = new ACL_MSGIO;
        g_default->type = ACL_MSGIO_TYPE_LISTEN;
    }
}

void acl_msgio_end(void) {
    delete g_default;
    g_default = nullptr;
}

ACL_MSGIO* acl_msgio_listen(ACL_AIO* aio) {
    // A missing loop or a failed listen ends the process instead of returning null.
    if (aio == nullptr) acl_msg_fatal("%s: aio null", __func__);
    ACL_VSTREAM* ls =
        acl_vstream_listen_ex(ACL_MSGIO_LISTEN_ADDR, ACL_MSGIO_BACKLOG, ACL_NON_BLOCKING, 0, 0);
    if (ls == nullptr) acl_msg_fatal("%s: listen error(%s)", __func__, std::strerror(errno));
    auto* mio = new ACL_MSGIO;
    mio->type = ACL_MSGIO_TYPE_LISTEN;
    mio->aio = aio;
    mio->fd = ls->fd;
    // The local address is kept so that acl_msgio_send on a listener can connect back to it.
    copy_text(mio->addr, sizeof(mio->addr), acl_vstream_local_addr(ls));
    mio->astream = acl_aio_open(aio, ls);
    acl_aio_ctl(mio->astream, ACL_AIO_CTL_ACCEPT_FN, wait_accept_msg, ACL_AIO_CTL_CLOSE_FN,
                on_close, ACL_AIO_CTL_CTX, mio, ACL_AIO_CTL_END);
    acl_aio_accept(mio->astream);
    return mio;
}

ACL_MSGIO* acl_msgio_connect(ACL_AIO* aio, const char* addr, int timeout) {
    if (addr == nullptr || *addr == '\0') acl_msg_fatal("%s: addr invalid", __func__);
    // The connect is blocking and bounded by timeout. The stream stays blocking afterwards for
    // acl_msgio_wait when there is no loop.
    ACL_VSTREAM* s = acl_vstream_connect_ex(addr, ACL_BLOCKING, timeout, 0, 0);
    if (s == nullptr) {
        acl_msg_error("%s: connect addr(%s) error(%s)", __func__, addr, std::strerror(errno));
        return nullptr;
    }
    auto* mio = new ACL_MSGIO;
    mio->type = ACL_MSGIO_TYPE_CLIENT;
    mio->aio = aio;
    mio->fd = s->fd;
    mio->timeout = timeout;
    copy_text(mio->addr, sizeof(mio->addr), addr);
    // Without a loop, the channel is read only through acl_msgio_wait on this stream.
    if (aio == nullptr) {
        mio->stream = s;
        return mio;
    }
    // The channel's own time-out bounds the connect only: an idle channel is
    // normal and must not be closed.
    mio->timeout = 0;
    mio->astream = acl_aio_open(aio, s);
    start_reading(mio);
    return mio;
}

int acl_msgio_pair(ACL_AIO* aio, ACL_MSGIO** end0, ACL_MSGIO** end1) {
    if (aio == nullptr || end0 == nullptr || end1 == nullptr)
        acl_msg_fatal("%s: input invalid", __func__);
    int fds[2];
    if (platform::sock_pair(fds) < 0) {
        acl_msg_error("%s: socket pair error(%s)", __func__, std::strerror(errno));
        return -1;
    }
    ACL_MSGIO* ends[2];
    // Both ends are typed CLIENT, so acl_msgio_send writes straight to their descriptors. Their
    // timeout is left as the record's default.
    for (int i = 0; i < 2; i++) {
        ACL_VSTREAM* s = acl_vstream_fdopen(fds[i], platform::FD_READ | platform::FD_WRITE, 0, 0,
                                            ACL_VSTREAM_TYPE_SOCK);
        auto* mio = new ACL_MSGIO;
        mio->type = ACL_MSGIO_TYPE_CLIENT;
        mio->aio = aio;
        mio->fd = fds[i];
        copy_text(mio->addr, sizeof(mio->addr), "pair");
        mio->astream = acl_aio_open(aio, s);
        ends[i] = mio;
    }
    // Reading starts only after both records exist.
    for (ACL_MSGIO* mio : ends) start_reading(mio);
    *end0 = ends[0];
    *end1 = ends[1];
    return 0;
}

void acl_msgio_limit(ACL_MSGIO* mio, int type, int max_dlen) {
    // The first limit switches the channel from "every type up to ACL_MSGIO_BODY_MAX" to "listed
    // types only"; a repeated type replaces its bound.
    if (mio == nullptr || max_dlen < 0) acl_msg_fatal("%s: input invalid", __func__);
    auto utype = static_cast<unsigned int>(type);
    for (auto& l : mio->limits) {
        if (l.first == utype) {
            l.second = max_dlen;
            return;
        }
    }
    mio->limits.emplace_back(utype, max_dlen);
}

int acl_msgio_addr(const ACL_MSGIO* mio, char* buf, std::size_t size) {
    // The address is truncated to fit buf and is always NUL-terminated.
    if (mio == nullptr || buf == nullptr || size == 0) return -1;
    copy_text(buf, size, mio->addr);
    return 0;
}

void acl_msgio_reg(ACL_MSGIO* mio, int type, ACL_MSGIO_NOTIFY_FN callback, void* arg) {
    if (mio == nullptr) {
        // A null channel means the default table, which must already exist.
        if (g_default == nullptr) acl_msg_fatal("%s: call acl_msgio_init first", __func__);
        mio = g_default;
    }
    if (callback == nullptr) acl_msg_fatal("%s: callback null", __func__);
    // The table is created on first registration.
    if (!mio->regs) mio->regs = std::make_shared<ACL_MSGIO_REGS>();
    auto utype = static_cast<unsigned int>(type);
    for (auto& reg : *mio->regs) {
        if (reg.type != utype) continue;
        for (const auto& h : reg.handlers) {
            // Duplicates are judged by arg alone: a second callback with the same arg for the same
            // type is ignored.
            if (h.arg == arg) return;
        }
        // Handlers run in registration order, since walk goes by index.
        reg.handlers.push_back({callback, arg});
        return;
    }
    mio->regs->push_back({utype, {{callback, arg}}});
}

void acl_msgio_unreg_all(ACL_MSGIO* mio) {
    if (mio == nullptr) acl_msg_fatal("%s: mio null", __func__);
    // An accepted channel gets a fresh empty table, so the listener and its other accepted
    // channels keep theirs. Any other channel clears its table in place, which also clears it for
    // every accepted channel still sharing it.
    if (mio->type == ACL_MSGIO_TYPE_ACCEPT)
        mio->regs = std::make_shared<ACL_MSGIO_REGS>();  // the listener keeps its own
    else if (mio->regs)
        mio->regs->clear();
}

int acl_msgio_send(ACL_MSGIO* mio, int type, const void* data, int dlen) {
    if (mio == nullptr) acl_msg_fatal("%s: mio null", __func__);
    // A positive length needs data; a zero length may pass null.
    if (dlen < 0 || (dlen > 0 && data == nullptr))
        acl_msg_fatal("%s: dlen(%d) or data invalid", __func__, dlen);
    std::string buf = frame(type, data, dlen);
    switch (mio->type) {
        case ACL_MSGIO_TYPE_LISTEN: {
            // A listener sends by connecting to its own address and writing one frame. The message
            // then arrives through the accept path and is dispatched on the loop thread.
            ACL_VSTREAM* tmp = acl_vstream_connect_ex(
                mio->addr, ACL_BLOCKING, ACL_MSGIO_SEND_TIMEOUT, ACL_MSGIO_SEND_TIMEOUT, 0);
            if (tmp == nullptr) {
                acl_msg_error("%s: connect server(%s) error", __func__, mio->addr);
                return -1;
            }
            int rc = send_blocking(tmp->fd, buf);
            acl_vstream_close(tmp);
            return rc;
        }
        case ACL_MSGIO_TYPE_CLIENT:
        case ACL_MSGIO_TYPE_ACCEPT:
            // The loop thread must never wait on its own loop: queue instead.
            if (mio->astream != nullptr && acl_aio_in_loop_thread(mio->aio)) {
                // On the loop thread the frame is queued on the astream instead of written
                // directly.
                if (acl_aio_writen(mio->astream, buf.data(), static_cast<int>(buf.size())) < 0) {
                    acl_msg_error("%s: write error(%s)", __func__, "connection closed");
                    return -1;
                }
                return 0;
            }
            // Other threads, and channels without an astream, write directly and wait without
            // limit for room.
            return send_blocking(mio->fd, buf);
        default:
            acl_msg_fatal("%s: mio->type(%d) invalid", __func__, mio->type);
    }
}

int acl_msgio_wait(ACL_MSGIO* mio) {
    // Only a channel from acl_msgio_connect with a null loop has a stream.
    if (mio == nullptr || mio->stream == nullptr)
        acl_msg_fatal("%s: not a blocking channel", __func__);
    char hdr[ACL_MSGIO_HDR_LEN];
    if (acl_vstream_readn(mio->stream, hdr, sizeof(hdr)) != ACL_MSGIO_HDR_LEN) {
        acl_msg_error("%s: vstream read error", __func__);
        return -1;
    }
    ACL_MSGIO_MSG msg{get_le32(hdr), static_cast<int>(get_le32(hdr + 4)), ""};
    // The same bounds as on the loop apply, including refusal of unlisted types once limits exist.
    if (msg.dlen < 0 || msg.dlen > body_bound(mio, msg.type)) {
        acl_msg_error("%s: dlen=%d < 0", __func__, msg.dlen);
        return -1;
    }
    std::string body(static_cast<std::size_t>(msg.dlen), '\0');
    if (msg.dlen > 0 && acl_vstream_readn(mio->stream, body.data(), body.size()) != msg.dlen) {
        acl_msg_error("%s: vstream read error", __func__);
        return -1;
    }
    // The body is held in a string, so handlers see NUL-terminated text just as on the loop; it
    // lives only during dispatch.
    msg.body = body.c_str();
    return dispatch(mio, &msg) < 0 ? -1 : 0;
}

void acl_msgio_close(ACL_MSGIO* mio) {
    if (mio == nullptr) return;
    // A blocking channel is closed and freed at once.
    if (mio->astream == nullptr) {
        if (mio->stream != nullptr) acl_vstream_close(mio->stream);
        delete mio;
        return;
    }
    // An asynchronous channel is freed later in on_close. mio must not be used after this call,
    // and closing keeps on_close from logging.
    mio->closing = true;
    acl_aio_iocp_close(mio->astream);  // on_close frees the record
}
