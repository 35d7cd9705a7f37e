// Certificates for TLS origins in tests: a test authority standing for the
// public ones a system trusts, and server certificates under it (or not)
// that are good, expired, self-signed or made for another name.
#pragma once

#include <filesystem>
#include <string>

namespace https_test {

enum class CertKind { good, expired, self_signed, wrong_name };

// The test authority: `dir`/testca.pem (give it to the proxy as its trust
// store) and its key in memory for the server certificates below.
class TestPki {
  public:
    explicit TestPki(const std::filesystem::path& dir);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    std::string ca_file() const { return (dir_ / "testca.pem").string(); }
    // Writes `name`.pem and `name`.key for a server `host` ("localhost" comes
    // with the address 127.0.0.1) of the given kind; returns the two paths.
    std::pair<std::string, std::string> server(const std::string& name, CertKind kind,
                                               const std::string& host = "localhost");

  private:
    std::filesystem::path dir_;
    void* ca_key_ = nullptr;   // EVP_PKEY
    void* ca_cert_ = nullptr;  // X509
};

}  // namespace https_test
