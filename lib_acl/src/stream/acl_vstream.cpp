// Buffered streams: the read buffer, blocking and non-blocking reads, writes,
// close handles.
#include "acl_vstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fd_file.h"
#include "platform/socket.h"

namespace {

// True for both spellings of "would block", which some platforms give different values.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Converts rw_timeout from seconds to milliseconds; zero or less means wait without limit (-1).
// For example, 5 becomes 5000.
int wait_ms(const ACL_VSTREAM* s) { return s->rw_timeout > 0 ? s->rw_timeout * 1000 : -1; }

void set_timeout(ACL_VSTREAM* s, const char* text) {
    // Only the time-out flag is set, not ERR, so fill and write_all still accept later calls.
    // begin_blocking clears this flag at the start of each blocking call.
    s->flag |= ACL_VSTREAM_FLAG_TIMEOUT;
    s->errnum = ETIMEDOUT;
    s->priv.errbuf = text;
}

void set_error(ACL_VSTREAM* s, int err) {
    s->flag |= ACL_VSTREAM_FLAG_ERR;
    s->errnum = err;
    const ACL_VSTREAM_IO* io = s->priv.io;
    const char* text = io != nullptr ? io->error(s->priv.io_ctx) : nullptr;
    // A non-empty message from the layer wins over the plain system text. The ERR flag makes later
    // fill, write_all and acl_vstream_write fail at once.
    s->priv.errbuf = text != nullptr && *text != '\0' ? text : std::strerror(err);
}

// Records what the read (write) that just said "would block" waits for: a
// layer may need the other direction first.
void read_blocked(ACL_VSTREAM* s) {
    const ACL_VSTREAM_IO* io = s->priv.io;
    // If the layer does not want to read, it needs to write first, so the wait is for writability.
    s->priv.read_wait = io != nullptr && !io->want_read(s->priv.io_ctx) ? ACL_VSTREAM_WAIT_WRITE
                                                                        : ACL_VSTREAM_WAIT_READ;
}

void write_blocked(ACL_VSTREAM* s) {
    const ACL_VSTREAM_IO* io = s->priv.io;
    // The mirror case: a layer that wants to read before it can write waits for readability.
    s->priv.write_wait = io != nullptr && io->want_read(s->priv.io_ctx) ? ACL_VSTREAM_WAIT_READ
                                                                        : ACL_VSTREAM_WAIT_WRITE;
}

int platform_wait(int dir) {
    return dir == ACL_VSTREAM_WAIT_WRITE ? platform::WAIT_WRITE : platform::WAIT_READ;
}

// Waits, within the stream's time limit, until it can be read or written
// (`what`: platform::WAIT_READ / WAIT_WRITE). 1 when ready, 0 when a signal
// cut the wait short, -1 with the stream flagged: `timeout_text` on a time out.
int wait_stream(ACL_VSTREAM* s, int what, const char* timeout_text) {
    // fd_wait returns 0 on time-out, below 0 on error, and above 0 when ready.
    int w = platform::fd_wait(s->fd, what, wait_ms(s));
    if (w == 0) {
        set_timeout(s, timeout_text);
        return -1;
    }
    if (w < 0) {
        // A signal gives 0, so the caller retries, and the next wait gets the full time limit
        // again.
        if (errno == EINTR) return 0;
        set_error(s, errno);
        return -1;
    }
    return 1;
}

long sys_read(ACL_VSTREAM* s, void* buf, std::size_t len) {
    // A layer handles all I/O once installed; otherwise files and sockets use their own system
    // calls.
    if (s->priv.io != nullptr) return s->priv.io->read(s->priv.io_ctx, s->fd, buf, len);
    if (s->type == ACL_VSTREAM_TYPE_FILE) return platform::fd_read(s->fd, buf, len);
    return platform::sock_recv(s->fd, buf, len);
}

long sys_write(ACL_VSTREAM* s, const void* buf, std::size_t len) {
    if (s->priv.io != nullptr) return s->priv.io->write(s->priv.io_ctx, s->fd, buf, len);
    if (s->type == ACL_VSTREAM_TYPE_FILE) return platform::fd_write(s->fd, buf, len);
    return platform::sock_send(s->fd, buf, len);
}

// Refills the empty read buffer with one read call. `wait`: block until data
// (limited by rw_timeout); otherwise "would block" gives 0. Returns the bytes
// now held, 0, or -1 (end of file, error, time-out: the stream is flagged).
long fill(ACL_VSTREAM* s, bool wait) {
    // End of file and errors stick: once flagged, every later fill fails without reading.
    if (s->flag & (ACL_VSTREAM_FLAG_EOF | ACL_VSTREAM_FLAG_ERR)) return -1;
    // Resetting the positions discards unread bytes, so callers fill only when read_cnt is 0.
    // ready_read keeps this, since its want functions take everything unless the unit is complete.
    s->priv.read_pos = 0;
    s->priv.read_cnt = 0;
    bool waited = false;
    for (;;) {
        // Files never block; a socket with a read limit waits for data first so
        // that a silent peer cannot hold a worker thread for ever.
        // Bytes a layer holds already are read without a wait.
        bool held = s->priv.io != nullptr && s->priv.io->pending(s->priv.io_ctx) > 0;
        if (wait && !waited && !held && s->rw_timeout > 0 && s->type == ACL_VSTREAM_TYPE_SOCK) {
            int w = wait_stream(s, platform::WAIT_READ, "read timeout");
            if (w < 0) return -1;
            // A signal during the pre-wait just waits again.
            if (w == 0) continue;
            waited = true;
        }
        long n = sys_read(s, s->priv.read_buf.get(), s->priv.read_size);
        // Any completed read, even end of file, clears a previous "wait for write" request.
        if (n >= 0) s->priv.read_wait = ACL_VSTREAM_WAIT_READ;
        if (n > 0) {
            s->priv.read_cnt = static_cast<std::size_t>(n);
            return n;
        }
        if (n == 0) {
            // End of file sets errnum to 0 and a text naming the peer.
            s->flag |= ACL_VSTREAM_FLAG_EOF;
            s->errnum = 0;
            s->priv.errbuf = "closed by peer(" + s->addr_peer + ")";
            return -1;
        }
        int err = errno;
        if (err == EINTR) {
            // Clearing waited makes the next pass wait for data again before reading.
            waited = false;
            continue;
        }
        if (would_block(err)) {
            s->errnum = err;
            read_blocked(s);
            if (!wait) return 0;
            // A non-blocking socket read by a blocking caller: wait for data
            // (a layer may wait for room to write its own bytes first).
            if (wait_stream(s, platform_wait(s->priv.read_wait), "read timeout") < 0) return -1;
            waited = true;
            continue;
        }
        // A time-out reported by the read itself is flagged the same way as one found by the wait.
        if (err == ETIMEDOUT) {
            set_timeout(s, "read timeout");
            return -1;
        }
        set_error(s, err);
        return -1;
    }
}

// Sends all of [data, data + len), waiting while the descriptor would block.
// With a time limit every send is non-blocking and each wait for room is
// limited: a blocking send of a large buffer would otherwise wait for ever on
// a peer that stopped reading.
int write_all(ACL_VSTREAM* s, const char* data, std::size_t len) {
    if (s->flag & ACL_VSTREAM_FLAG_ERR) return -1;
    bool limited = s->rw_timeout > 0 && s->type == ACL_VSTREAM_TYPE_SOCK;
    while (len > 0) {
        // Only a stream without a layer uses the non-blocking send; a layer always writes through
        // its own function.
        long n = limited && s->priv.io == nullptr ? platform::sock_send_nowait(s->fd, data, len)
                                                  : sys_write(s, data, len);
        if (n > 0) {
            s->priv.write_wait = ACL_VSTREAM_WAIT_WRITE;
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        // A write returning 0 is treated as an I/O error, so it cannot loop forever.
        int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (would_block(err)) {
            write_blocked(s);
            // A failed or timed-out wait ends the write. Bytes already sent stay sent and are not
            // reported.
            if (wait_stream(s, platform_wait(s->priv.write_wait), "write timeout") < 0) return -1;
            continue;
        }
        set_error(s, err);
        return -1;
    }
    return 0;
}

// Copies up to `size` unread bytes out of the buffer.
std::size_t take(ACL_VSTREAM* s, void* buf, std::size_t size) {
    std::size_t n = std::min(size, s->priv.read_cnt);
    std::memcpy(buf, s->priv.read_buf.get() + s->priv.read_pos, n);
    s->priv.read_pos += n;
    s->priv.read_cnt -= n;
    return n;
}

// Clears only the time-out left by an earlier call; EOF and ERR stay set.
void begin_blocking(ACL_VSTREAM* s) { s->flag &= ~static_cast<unsigned>(ACL_VSTREAM_FLAG_TIMEOUT); }

std::size_t strip_line_end(char* buf, std::size_t n) {
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
    return n;
}

int vformat(std::string& out, const char* fmt, va_list ap) {
    va_list ap2;
    // The copy is needed because the first vsnprintf consumes ap, and a long result must be
    // formatted a second time.
    va_copy(ap2, ap);
    char small[1024];
    int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return -1;
    }
    if (static_cast<std::size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        // One extra byte makes room for vsnprintf's NUL, which the resize below drops. A
        // 1500-character result uses 1501 bytes and is then cut to 1500.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return n;
}

// The printf writers: the text formatted, then handed to `write`.
int write_formatted(ACL_VSTREAM* stream, int (*write)(ACL_VSTREAM*, const void*, std::size_t),
                    const char* fmt, va_list ap) {
    std::string text;
    if (vformat(text, fmt, ap) < 0) return ACL_VSTREAM_EOF;
    // Formatting failure gives ACL_VSTREAM_EOF without writing; otherwise the writer's result is
    // returned as is.
    return write(stream, text.data(), text.size());
}

}  // namespace

ACL_VSTREAM* acl_vstream_fdopen(int fd, unsigned oflags, std::size_t buflen, int rw_timeout,
                                int type) {
    if (fd < 0) acl_msg_fatal("%s(%d): fd(%d) invalid", __func__, __LINE__, fd);
    auto* s = new ACL_VSTREAM;
    s->fd = fd;
    // Any type other than FILE is treated as a socket.
    s->type = type == ACL_VSTREAM_TYPE_FILE ? ACL_VSTREAM_TYPE_FILE : ACL_VSTREAM_TYPE_SOCK;
    s->priv.oflags = oflags;
    // The read buffer, which also caps buffered writes, never falls below ACL_VSTREAM_BUFSIZE.
    s->priv.read_size = std::max<std::size_t>(buflen, ACL_VSTREAM_BUFSIZE);
    s->priv.read_buf = std::make_unique_for_overwrite<char[]>(s->priv.read_size);
    // A time limit below 1 second is stored as 0, meaning no limit.
    s->rw_timeout = rw_timeout < 1 ? 0 : rw_timeout;
    s->priv.close_handles.reserve(5);
    return s;
}

ACL_VSTREAM* acl_vstream_fopen(const char* path, int how, int mode, std::size_t buflen) {
    int fd = platform::fd_open(path, how, mode);
    // An open failure returns null instead of ending the process, with errno left by the open.
    if (fd < 0) return nullptr;
    return acl_vstream_fdopen(fd, static_cast<unsigned>(how), buflen, 0, ACL_VSTREAM_TYPE_FILE);
}

int acl_vstream_close(ACL_VSTREAM* stream) {
    if (stream == nullptr) acl_msg_fatal("%s(%d): stream null", __func__, __LINE__);
    // A handle may remove itself or others while running: walk a copy.
    std::vector<ACL_VSTREAM_CLOSE_HANDLE> handles;
    // After the swap the stream's list is empty, so handles added or deleted during the walk
    // change only that new list.
    handles.swap(stream->priv.close_handles);
    for (const auto& h : handles) h.fn(stream, h.context);

    int rc = 0;
    // Buffered output is flushed while the layer and descriptor still exist. The layer is freed
    // before the descriptor closes. The stream is deleted even when either step fails, and rc
    // reports the failure.
    if (!stream->priv.write_buf.empty() && acl_vstream_fflush(stream) < 0) rc = -1;
    if (stream->priv.io != nullptr) stream->priv.io->free(stream->priv.io_ctx);
    if (stream->fd >= 0 && platform::sock_close(stream->fd) < 0) rc = -1;
    delete stream;
    return rc;
}

void acl_vstream_add_close_handle(ACL_VSTREAM* stream, ACL_VSTREAM_CLOSE_FN fn, void* context) {
    if (stream == nullptr || fn == nullptr)
        acl_msg_fatal("%s(%d): input invalid", __func__, __LINE__);
    // Duplicates are kept, and handles run in the order they were added.
    stream->priv.close_handles.push_back({fn, context});
}

void acl_vstream_delete_close_handle(ACL_VSTREAM* stream, ACL_VSTREAM_CLOSE_FN fn, void* context) {
    if (stream == nullptr) acl_msg_fatal("%s(%d): stream null", __func__, __LINE__);
    auto& v = stream->priv.close_handles;
    // Only the first matching pair is removed.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->fn == fn && it->context == context) {
            v.erase(it);
            return;
        }
    }
}

void acl_vstream_set_bufsize(ACL_VSTREAM* stream, std::size_t size) {
    if (stream == nullptr) acl_msg_fatal("%s(%d): stream null", __func__, __LINE__);
    // The new size never drops below the minimum or the unread count, so no buffered byte is lost.
    size = std::max({size, static_cast<std::size_t>(ACL_VSTREAM_BUFSIZE), stream->priv.read_cnt});
    auto& priv = stream->priv;
    if (size == priv.read_size) return;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    // Unread bytes move to the start of the new buffer: read_pos 100 with read_cnt 50 becomes
    // read_pos 0 with the same 50 bytes.
    std::memcpy(buf.get(), priv.read_buf.get() + priv.read_pos, priv.read_cnt);
    priv.read_buf = std::move(buf);
    priv.read_size = size;
    priv.read_pos = 0;
}

void acl_vstream_set_io(ACL_VSTREAM* stream, const ACL_VSTREAM_IO* io, void* ctx) {
    // A layer can be installed only once per stream, and only on sockets.
    if (stream == nullptr || io == nullptr || stream->priv.io != nullptr ||
        stream->type != ACL_VSTREAM_TYPE_SOCK)
        acl_msg_fatal("%s(%d): input invalid", __func__, __LINE__);
    stream->priv.io = io;
    stream->priv.io_ctx = ctx;
}

const ACL_VSTREAM_IO* acl_vstream_io(const ACL_VSTREAM* stream) { return stream->priv.io; }

void* acl_vstream_io_ctx(const ACL_VSTREAM* stream) { return stream->priv.io_ctx; }

const char* acl_vstream_strerror(const ACL_VSTREAM* stream) {
    // A null stream gives an empty text instead of ending the process.
    return stream == nullptr ? "" : stream->priv.errbuf.c_str();
}

void acl_vstream_set_error(ACL_VSTREAM* stream, int err) {
    if (stream == nullptr) acl_msg_fatal("%s: stream null", __func__);
    set_error(stream, err);
}

std::size_t acl_vstream_bfrd_cnt(const ACL_VSTREAM* stream) { return stream->priv.read_cnt; }

std::size_t acl_vstream_held(const ACL_VSTREAM* stream) {
    const ACL_VSTREAM_IO* io = stream->priv.io;
    // Bytes a caller can get without waiting: the stream's own buffer plus whatever the layer
    // holds.
    return stream->priv.read_cnt + (io != nullptr ? io->pending(stream->priv.io_ctx) : 0);
}

int acl_vstream_read_wait(const ACL_VSTREAM* stream) { return stream->priv.read_wait; }

int acl_vstream_write_wait(const ACL_VSTREAM* stream) { return stream->priv.write_wait; }

std::size_t acl_vstream_bufsize(const ACL_VSTREAM* stream) { return stream->priv.read_size; }

const char* acl_vstream_local_addr(ACL_VSTREAM* stream) {
    if (stream == nullptr) acl_msg_fatal("%s: stream null", __func__);
    // The local address is looked up once and then cached; a file stream gives an empty text.
    if (stream->priv.addr_local.empty() && stream->type == ACL_VSTREAM_TYPE_SOCK)
        platform::sock_local_addr(stream->fd, stream->priv.addr_local);
    return stream->priv.addr_local.c_str();
}

int acl_vstream_read(ACL_VSTREAM* stream, void* buf, std::size_t size) {
    if (size == 0) return 0;
    begin_blocking(stream);
    // At most one refill, so the result may be shorter than size.
    if (stream->priv.read_cnt == 0 && fill(stream, true) < 0) return ACL_VSTREAM_EOF;
    return static_cast<int>(take(stream, buf, size));
}

int acl_vstream_gets(ACL_VSTREAM* stream, void* buf, std::size_t size) {
    // One byte is always reserved for the NUL, so size must allow at least one character.
    if (size < 2) acl_msg_fatal("%s(%d): size(%zu) too small", __func__, __LINE__, size);
    begin_blocking(stream);
    char* out = static_cast<char*>(buf);
    std::size_t n = 0;
    while (n < size - 1) {
        if (stream->priv.read_cnt == 0 && fill(stream, true) < 0) break;
        const char* p = stream->priv.read_buf.get() + stream->priv.read_pos;
        // The search is limited to what still fits in buf, so a line longer than size - 1 is
        // returned in pieces. With size 5 and input "abcdef\n", the first call gives "abcd".
        std::size_t avail = std::min(stream->priv.read_cnt, size - 1 - n);
        const void* lf = std::memchr(p, '\n', avail);
        std::size_t chunk =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : avail;
        n += take(stream, out + n, chunk);
        if (lf) break;
    }
    out[n] = '\0';
    // A partial line before end of file or an error is returned normally; EOF only when nothing
    // was read.
    return n == 0 ? ACL_VSTREAM_EOF : static_cast<int>(n);
}

int acl_vstream_gets_nonl(ACL_VSTREAM* stream, void* buf, std::size_t size) {
    int n = acl_vstream_gets(stream, buf, size);
    if (n == ACL_VSTREAM_EOF) return n;
    char* out = static_cast<char*>(buf);
    // A bare "\n" gives 0, not EOF, so callers can tell an empty line from the end.
    std::size_t m = strip_line_end(out, static_cast<std::size_t>(n));
    out[m] = '\0';
    return static_cast<int>(m);
}

int acl_vstream_readn(ACL_VSTREAM* stream, void* buf, std::size_t size) {
    begin_blocking(stream);
    char* out = static_cast<char*>(buf);
    std::size_t n = 0;
    while (n < size) {
        // Returns the full size or EOF. Bytes taken before a failure are consumed and lost to the
        // caller.
        if (stream->priv.read_cnt == 0 && fill(stream, true) < 0) return ACL_VSTREAM_EOF;
        n += take(stream, out + n, size - n);
    }
    return static_cast<int>(size);
}

int acl_vstream_write(ACL_VSTREAM* stream, const void* data, std::size_t size) {
    if (stream->flag & ACL_VSTREAM_FLAG_ERR) return ACL_VSTREAM_EOF;
    for (;;) {
        // One write attempt that bypasses write_buf and does not flush it first, so it may
        // overtake buffered output.
        long n = sys_write(stream, data, size);
        if (n >= 0) {
            stream->priv.write_wait = ACL_VSTREAM_WAIT_WRITE;
            return static_cast<int>(n);
        }
        int err = errno;
        if (err == EINTR) continue;
        if (would_block(err)) {
            stream->errnum = err;
            write_blocked(stream);
            // "Would block" gives 0 bytes, not an error, and records which direction to wait for.
            return 0;
        }
        set_error(stream, err);
        return ACL_VSTREAM_EOF;
    }
}

int acl_vstream_writen(ACL_VSTREAM* stream, const void* data, std::size_t size) {
    begin_blocking(stream);
    // Buffered output is flushed first so the new data follows it on the wire.
    if (acl_vstream_fflush(stream) < 0) return ACL_VSTREAM_EOF;
    if (write_all(stream, static_cast<const char*>(data), size) < 0) return ACL_VSTREAM_EOF;
    return static_cast<int>(size);
}

int acl_vstream_buffed_writen(ACL_VSTREAM* stream, const void* data, std::size_t size) {
    begin_blocking(stream);
    // The write buffer is bounded by the read buffer's size. With cap 4096, 4000 buffered bytes
    // plus 200 new ones flush first, then the 200 are buffered.
    std::size_t cap = stream->priv.read_size;
    if (stream->priv.write_buf.size() + size > cap && acl_vstream_fflush(stream) < 0)
        return ACL_VSTREAM_EOF;
    // Data at least as large as the buffer is written directly after the flush instead of being
    // copied.
    if (size >= cap) {
        if (write_all(stream, static_cast<const char*>(data), size) < 0) return ACL_VSTREAM_EOF;
    } else {
        stream->priv.write_buf.append(static_cast<const char*>(data), size);
    }
    return static_cast<int>(size);
}

int acl_vstream_fflush(ACL_VSTREAM* stream) {
    if (stream->priv.write_buf.empty()) return 0;
    int rc = write_all(stream, stream->priv.write_buf.data(), stream->priv.write_buf.size());
    // Output that failed is dropped: the stream is flagged and unusable.
    stream->priv.write_buf.clear();
    return rc < 0 ? ACL_VSTREAM_EOF : 0;
}

std::int64_t acl_vstream_fseek(ACL_VSTREAM* stream, std::int64_t offset) {
    if (acl_vstream_fflush(stream) < 0) return -1;
    // The buffered read data belongs to the old position and is dropped.
    stream->priv.read_pos = 0;
    stream->priv.read_cnt = 0;
    std::int64_t at = platform::fd_seek(stream->fd, offset);
    if (at < 0) {
        set_error(stream, errno);
        return -1;
    }
    // A read that met the end before may find data at the new place.
    stream->flag &= ~static_cast<unsigned>(ACL_VSTREAM_FLAG_EOF);
    return at;
}

int acl_vstream_fprintf(ACL_VSTREAM* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Returns the number of bytes written, or ACL_VSTREAM_EOF.
    int n = write_formatted(stream, acl_vstream_writen, fmt, ap);
    va_end(ap);
    return n;
}

int acl_vstream_buffed_fprintf(ACL_VSTREAM* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The text may only sit in write_buf until a flush or close.
    int n = write_formatted(stream, acl_vstream_buffed_writen, fmt, ap);
    va_end(ap);
    return n;
}

// ---- non-blocking readers ----------------------------------------------------

namespace {

// Shared shape of the *_ready readers: `want` looks at the unread bytes and
// says how many to take and whether the unit is then complete.
template <typename Want>
int ready_read(ACL_VSTREAM* s, std::string* buf, int* ready, Want want) {
    *ready = 0;
    std::size_t added = 0;
    for (;;) {
        // The want functions take all bytes when the unit is not yet complete, so the buffer is
        // empty whenever fill runs below.
        if (s->priv.read_cnt > 0) {
            const char* p = s->priv.read_buf.get() + s->priv.read_pos;
            bool done = false;
            std::size_t n = want(p, s->priv.read_cnt, &done);
            buf->append(p, n);
            s->priv.read_pos += n;
            s->priv.read_cnt -= n;
            added += n;
            if (done) {
                *ready = 1;
                return static_cast<int>(added);
            }
        }
        // The non-blocking fill gives 0 on "would block". The call then returns with ready 0, and
        // the bytes already appended stay in buf for the next call. On end of file they also stay
        // there, but EOF is returned.
        long got = fill(s, false);
        if (got < 0) return ACL_VSTREAM_EOF;
        if (got == 0) return static_cast<int>(added);
    }
}

}  // namespace

int acl_vstream_gets_ready(ACL_VSTREAM* stream, std::string* buf, int* ready) {
    return ready_read(stream, buf, ready, [](const char* p, std::size_t cnt, bool* done) {
        const void* lf = std::memchr(p, '\n', cnt);
        // With no newline, everything is taken and the line continues on a later call.
        if (lf == nullptr) return cnt;
        *done = true;
        return static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
    });
}

int acl_vstream_gets_nonl_ready(ACL_VSTREAM* stream, std::string* buf, int* ready) {
    int n = acl_vstream_gets_ready(stream, buf, ready);
    // Line ends are stripped only from a complete line. The returned count still includes the
    // stripped bytes.
    if (*ready) buf->resize(strip_line_end(buf->data(), buf->size()));
    return n;
}

int acl_vstream_readn_ready(ACL_VSTREAM* stream, std::string* buf, std::size_t count, int* ready) {
    // count is the total size wanted in buf, not the bytes to add. A buf already that long is
    // complete without reading.
    if (buf->size() >= count) {
        *ready = 1;
        return 0;
    }
    return ready_read(stream, buf, ready, [buf, count](const char*, std::size_t cnt, bool* done) {
        // For example, buf holding 3 bytes with count 10 needs 7 more.
        std::size_t need = count - buf->size();
        if (cnt < need) return cnt;
        *done = true;
        return need;
    });
}

int acl_vstream_read_ready(ACL_VSTREAM* stream, std::string* buf, int* ready) {
    return ready_read(stream, buf, ready, [](const char*, std::size_t cnt, bool* done) {
        *done = true;
        return cnt;
    });
}
