// The TLS layer of a buffered stream.
#include "tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <mutex>

#include "acl_msg.h"
#include "acl_vstream.h"
#include "platform/socket.h"

namespace {

// Per-stream context given to the vstream: the SSL, the direction the last would-block result
// waited for (1 read, 0 write), and the text of the last TLS failure.
struct TLS_LAYER {
    SSL* ssl = nullptr;
    int want_read = 1;
    std::string error;
};

// ---- the socket BIO: lib_platform's calls, never waiting ------------------

int bio_write(BIO* bio, const char* data, int len) {
    // The retry flags are cleared on each call, so a stale one from an earlier would-block cannot
    // make a real error look retryable. With the flag set, OpenSSL reports WANT_WRITE.
    BIO_clear_retry_flags(bio);
    long n = platform::sock_send_nowait(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                                        static_cast<std::size_t>(len));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* buf, int len) {
    BIO_clear_retry_flags(bio);
    long n = platform::sock_recv_nowait(static_cast<int>(BIO_get_fd(bio, nullptr)), buf,
                                        static_cast<std::size_t>(len));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
    switch (cmd) {
        // The fd is kept in the BIO's data pointer itself, so nothing is allocated. BIO_get_fd in
        // the read and write calls comes back here as BIO_C_GET_FD.
        case BIO_C_SET_FD:
            BIO_set_data(bio,
                         reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
            BIO_set_init(bio, 1);
            return 1;
        case BIO_C_GET_FD:
            if (ptr != nullptr)
                *static_cast<int*>(ptr) =
                    static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
            return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        // Writes go straight to the socket, so there is nothing to flush. Any command not handled
        // here returns 0.
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            (void)num;
            return 0;
    }
}

BIO_METHOD* socket_method() {
    // Built once under C++'s thread-safe static initialisation and shared by every stream's BIO
    // for the life of the process.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvo socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

// ---- the layer -------------------------------------------------------------

std::string ssl_error_text(const SSL* ssl) {
    // With no queued error but a failed chain check, the text is "certificate verify failed: "
    // followed by OpenSSL's text for the verify code. The queue is cleared so the next call starts
    // empty.
    unsigned long e = ERR_peek_last_error();
    std::string text;
    if (e != 0) {
        const char* reason = ERR_reason_error_string(e);
        text = reason != nullptr ? reason : "tls error";
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        text = (text.empty() ? std::string("certificate verify failed") : text) + ": " +
               X509_verify_cert_error_string(verify);
    ERR_clear_error();
    return text.empty() ? "tls error" : text;
}

// Maps an SSL result to the layer's contract.
long finish(TLS_LAYER* t, int n, bool reading) {
    // Result is the bytes moved, 0 for the end of a read, or -1 with errno. On EAGAIN, want_read
    // tells the event loop which readiness to wait for, and during a handshake that may be the
    // opposite direction of the call.
    if (n > 0) return n;
    int err = SSL_get_error(t->ssl, n);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            t->want_read = 1;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            t->want_read = 0;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            // A clean close_notify ends the data for a reader, but a writer can send nothing more.
            if (reading) return 0;
            t->error = "tls connection closed";
            errno = EPIPE;
            return -1;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (errno == 0 || errno == EAGAIN) {
                // The peer went without close_notify.
                if (reading) return 0;
                errno = EPIPE;
            }
            // Any other errno comes from the socket call and is passed on unchanged. The text is
            // emptied, so only errno describes this failure.
            t->error.clear();
            return -1;
        default:
            // Protocol and certificate failures keep their text for layer_error and set errno to
            // EPROTO.
            t->error = ssl_error_text(t->ssl);
            errno = EPROTO;
            return -1;
    }
}

long layer_read(void* ctx, int, void* buf, std::size_t len) {
    auto* t = static_cast<TLS_LAYER*>(ctx);
    // The error queue and errno are cleared first, so finish() judges only this call.
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int, so each request is capped at 1 GiB. A shorter read is normal.
    int n = SSL_read(t->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    return finish(t, n, true);
}

long layer_write(void* ctx, int, const void* buf, std::size_t len) {
    auto* t = static_cast<TLS_LAYER*>(ctx);
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(t->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    return finish(t, n, false);
}

std::size_t layer_pending(void* ctx) {
    return static_cast<std::size_t>(SSL_pending(static_cast<TLS_LAYER*>(ctx)->ssl));
}

int layer_want_read(void* ctx) { return static_cast<TLS_LAYER*>(ctx)->want_read; }

const char* layer_error(void* ctx) { return static_cast<TLS_LAYER*>(ctx)->error.c_str(); }

void layer_free(void* ctx) {
    auto* t = static_cast<TLS_LAYER*>(ctx);
    // A polite goodbye when the handshake got that far; the socket closes
    // right after, so nothing waits for the peer's answer.
    if (SSL_is_init_finished(t->ssl)) SSL_shutdown(t->ssl);
    // SSL_free also releases the BIO that SSL_set_bio handed to it.
    SSL_free(t->ssl);
    ERR_clear_error();
    delete t;
}

// The address of this table is what marks a stream as TLS in tls_stream_is_tls.
const ACL_VSTREAM_IO g_layer_io = {layer_read,      layer_write, layer_pending,
                                   layer_want_read, layer_error, layer_free};

// ALPN wire form: a length byte followed by the protocol name, here 8 and "http/1.1".
const unsigned char g_alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    unsigned char* chosen = nullptr;
    // Picks the server's first protocol that the client also offers; with one entry, that is
    // http/1.1 or nothing.
    if (SSL_select_next_proto(&chosen, outlen, g_alpn, sizeof(g_alpn), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;  // no http/1.1 on offer: go on without ALPN
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// What both ends share: TLS 1.2 or newer, writes that may leave in part and
// be retried from another buffer (the stream's queue moves), and a peer that
// closes without TLS's goodbye read as a plain socket's end (HTTP frames its
// own bodies).
SSL_CTX* new_ctx(const SSL_METHOD* method) {
    SSL_CTX* c = SSL_CTX_new(method);
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
}

SSL_CTX* client_ctx() {
    // Built once. A failed build stays null, and every later call returns null, which
    // tls_stream_client reports.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = new_ctx(TLS_client_method());
        if (c == nullptr) return c;
        // Chain and name are checked during the handshake, and a failure aborts it. The name to
        // check is set per connection in tls_stream_client.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(c) != 1)
            acl_msg_warn("%s(%d): no default trust store", __FUNCTION__, __LINE__);
        SSL_CTX_set_alpn_protos(c, g_alpn, sizeof(g_alpn));
        return c;
    }();
    return ctx;
}

SSL_CTX* server_ctx() {
    static SSL_CTX* ctx = [] {
        // The shared context holds no certificate; each connection brings its own in
        // tls_stream_server.
        SSL_CTX* c = new_ctx(TLS_server_method());
        if (c == nullptr) return c;
        SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
        // Each browser connection carries one request: tickets would never
        // be used, and sending them only delays the first answer.
        SSL_CTX_set_num_tickets(c, 0);
        // With no tickets and the cache off, every connection does a full handshake.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

int attach(ACL_VSTREAM* stream, SSL* ssl) {
    BIO* bio = BIO_new(socket_method());
    if (bio == nullptr) {
        SSL_free(ssl);
        return -1;
    }
    // The fd is copied into a local int because BIO_C_SET_FD reads it through a pointer.
    int fd = stream->fd;
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
    // One BIO serves both directions, and from here the SSL owns it.
    SSL_set_bio(ssl, bio, bio);
    auto* t = new TLS_LAYER;
    t->ssl = ssl;
    // From here the stream's reads and writes go through g_layer_io. The handshake runs inside
    // them, since the SSL was put in connect or accept state beforehand.
    acl_vstream_set_io(stream, &g_layer_io, t);
    return 0;
}

}  // namespace

int tls_stream_client(ACL_VSTREAM* stream, const std::string& host) {
    SSL_CTX* ctx = client_ctx();
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr) {
        acl_msg_error("%s(%d): no tls for %s", __FUNCTION__, __LINE__, host.c_str());
        return -1;
    }
    // An IP literal is checked against the certificate's address entries and sends no SNI, because
    // SNI may only carry names. A name goes both into SNI and into the certificate name check.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    bool ok;
    if (ip != nullptr) {
        ASN1_OCTET_STRING_free(ip);
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
             SSL_set1_host(ssl, host.c_str()) == 1;
        // A wildcard must be a whole label: "*.example.com" matches, while "w*.example.com" does
        // not.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (!ok) {
        acl_msg_error("%s(%d): bad tls host %s", __FUNCTION__, __LINE__, host.c_str());
        SSL_free(ssl);
        return -1;
    }
    SSL_set_connect_state(ssl);
    // attach frees the SSL itself when it fails, so the caller has nothing to release.
    return attach(stream, ssl);
}

int tls_stream_server(ACL_VSTREAM* stream, X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = server_ctx();
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr || SSL_use_certificate(ssl, cert) != 1 ||
        SSL_use_PrivateKey(ssl, key) != 1) {
        acl_msg_error("%s(%d): tls server setup failed", __FUNCTION__, __LINE__);
        // SSL_free accepts null, so this one path covers every failed step.
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    SSL_set_accept_state(ssl);
    return attach(stream, ssl);
}

int tls_stream_is_tls(const ACL_VSTREAM* stream) {
    return acl_vstream_io(stream) == &g_layer_io ? 1 : 0;
}

int tls_stream_established(const ACL_VSTREAM* stream) {
    if (!tls_stream_is_tls(stream)) return 0;
    // True only once the handshake has completed. A stream still in its handshake counts as TLS
    // but not as established.
    return SSL_is_init_finished(static_cast<TLS_LAYER*>(acl_vstream_io_ctx(stream))->ssl) ? 1 : 0;
}
