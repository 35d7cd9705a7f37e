// TLS over a buffered stream (acl_vstream.h's I/O layer), for both ends the
// proxy speaks it with.
//
// OpenSSL is a library, not a system call: the layer lives here, with the
// other users of OpenSSL, and reaches the socket only through lib_platform's
// calls (a BIO of our own over platform::sock_recv_nowait and
// sock_send_nowait). lib_acl knows only the layer's contract, so its event
// engine and blocking readers drive a TLS stream exactly as a plain one; the
// handshake happens inside the first read or write.
//
// Upstream (tls_stream_client) is verified as strictly as a browser would:
// the system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply), the host name, TLS 1.2 or newer. A failed check fails
// the stream's first read or write; acl_vstream_strerror then says why
// ("certificate verify failed: certificate has expired", ...).
#pragma once

#include <openssl/types.h>

#include <string>

struct ACL_VSTREAM;

// Makes `stream` a TLS client of `host` (a name is sent as SNI and checked
// against the certificate; an address is checked as an address), offering
// only http/1.1. 0, or -1 (logged) when the layer cannot be set up.
int tls_stream_client(ACL_VSTREAM* stream, const std::string& host);

// Makes `stream` the TLS server end towards a browser with `cert` and `key`
// (references are taken), offering only http/1.1 in ALPN. 0, or -1 (logged).
int tls_stream_server(ACL_VSTREAM* stream, X509* cert, EVP_PKEY* key);

// Whether `stream` speaks TLS and its handshake has finished.
int tls_stream_established(const ACL_VSTREAM* stream);

// Whether `stream` has a TLS layer.
int tls_stream_is_tls(const ACL_VSTREAM* stream);
