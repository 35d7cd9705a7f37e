// A TLS client stream on the event loop, as the proxy opens one towards a
// listed site: the request's first write starts the handshake, and while the
// server's answer is on its way the loop sleeps instead of running a pass for
// every wake-up of a socket that always has room.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "acl_aio.h"
#include "acl_vstream.h"
#include "test_pki.h"
#include "test_support.h"
#include "tls/tls_stream.h"

namespace {

constexpr const char kRequest[] = "GET /slow-hello HTTP/1.1\r\n";

// What the client saw; the loop runs until `closed`.
struct Client {
    std::string reply;
    bool wrote = false;
    bool closed = false;
};

int on_reply(ACL_ASTREAM*, void* ctx, char* data, int dlen) {
    static_cast<Client*>(ctx)->reply.assign(data, static_cast<std::size_t>(dlen));
    return -1;  // done: close
}

int on_written(ACL_ASTREAM* astream, void* ctx) {
    static_cast<Client*>(ctx)->wrote = true;
    acl_aio_ctl(astream, ACL_AIO_CTL_READ_FN, on_reply, ACL_AIO_CTL_END);
    acl_aio_gets(astream);
    return 0;
}

int on_connected(ACL_ASTREAM* astream, void*) {
    if (tls_stream_client(acl_aio_vstream(astream), "localhost") < 0) return -1;
    acl_aio_ctl(astream, ACL_AIO_CTL_WRITE_FN, on_written, ACL_AIO_CTL_END);
    acl_aio_writen(astream, kRequest, static_cast<int>(sizeof(kRequest) - 1));
    return 0;
}

int on_closed(ACL_ASTREAM*, void* ctx) {
    static_cast<Client*>(ctx)->closed = true;
    return 0;
}

template <typename T>
T* read_pem(const std::string& file, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
    std::string pem = tarvo_test::read_file(file);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    T* x = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

TEST(TlsStreamLoop, LoopSleepsWhileTheServersHelloIsOnItsWay) {
    tarvo_test::TempDir tmp;
    https_test::TestPki pki(tmp.path() / "pki");
    auto files = pki.server("origin", https_test::CertKind::good);
    // Read once, when the first client stream is made: this program's only.
    ::setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
    X509* cert = read_pem<X509>(files.first, PEM_read_bio_X509);
    EVP_PKEY* key = read_pem<EVP_PKEY>(files.second, PEM_read_bio_PrivateKey);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);

    ACL_VSTREAM* listener = acl_vstream_listen_ex("127.0.0.1:0", 8, ACL_BLOCKING, 0, 0);
    ASSERT_NE(listener, nullptr);
    const std::string addr = acl_vstream_local_addr(listener);

    // The server answers the ClientHello only after a fifth of a second, as a
    // far server would; then it reads the request line and answers "ok".
    std::string request;
    std::thread server([&] {
        ACL_VSTREAM* cs = acl_vstream_accept_ex(listener, nullptr, 0);
        if (cs == nullptr) return;
        cs->rw_timeout = 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char line[256];
        if (tls_stream_server(cs, cert, key) == 0 &&
            acl_vstream_gets(cs, line, sizeof line) != ACL_VSTREAM_EOF) {
            request = line;
            acl_vstream_writen(cs, "ok\n", 3);
        }
        acl_vstream_close(cs);
    });

    ACL_AIO* aio = acl_aio_create(0, 0);
    Client client;
    ACL_ASTREAM* astream = acl_aio_connect(aio, addr.c_str(), 10);
    ASSERT_NE(astream, nullptr);
    acl_aio_ctl(astream, ACL_AIO_CTL_CONNECT_FN, on_connected, ACL_AIO_CTL_CLOSE_FN, on_closed,
                ACL_AIO_CTL_CTX, static_cast<void*>(&client), ACL_AIO_CTL_END);
    long passes = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client.closed && std::chrono::steady_clock::now() < give_up) {
        acl_aio_loop(aio);
        passes++;
    }
    server.join();

    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(client.wrote);
    EXPECT_EQ(request, kRequest);
    EXPECT_EQ(client.reply, "ok\n");
    // A loop woken for each chance to write runs thousands of passes in those
    // 200 ms; one that waits for the server's bytes runs a handful (a few more
    // if the server's flight comes in pieces, or a pass of its second-long
    // wait goes by empty on a busy machine).
    EXPECT_LT(passes, 40) << "passes: " << passes;

    acl_aio_free(aio);
    acl_vstream_close(listener);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace
