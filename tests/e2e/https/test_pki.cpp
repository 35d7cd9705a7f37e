/*
 * Builds a throwaway P-256 test authority and server certificates signed by it with OpenSSL, and
 * writes each one as PEM files into a folder. The constructor makes the self-signed root, writes
 * testca.pem, and keeps the root key and certificate as untyped pointers until the destructor
 * frees them. Each server() call makes a fresh key and leaf through make_cert, and its CertKind
 * picks the validity window, the signer or the names. Both pem overloads serialise through a
 * memory BIO.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "test_support.h"

namespace https_test {

namespace {

// Issuer and subject are set in the context so that the "hash" subject key identifier can read the
// certificate's public key. The extension is built from its config string and appended at the end
// (-1). The local copy is freed afterwards, because X509_add_ext stores its own duplicate.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The values from and to are seconds relative to now, so -3600 and 86400*30 give a window from an
// hour ago to thirty days ahead. A null issuer makes the certificate self-signed: the issuer name,
// the signer and the signing key all fall back to the certificate and its own key. Only non-CA
// certificates get serverAuth and the subject alternative names.
X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long from,
                long to, bool ca, const char* san) {
    // The serial counter is shared by every certificate made in the process, so the serials run
    // 101, 102 and so on, and no two are equal.
    static long serial = 100;
    X509* x = X509_new();
    // The value 2 encodes X.509 version 3, which is the version that carries extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
    // The public key must be in place before add_ext runs, or the subject key identifier "hash"
    // has nothing to digest.
    X509_set_pubkey(x, key);
    X509* signer = issuer != nullptr ? issuer : x;
    add_ext(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca) add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (!ca) {
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, san);
    }
    // Signing comes last, after all fields and extensions are set.
    X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return x;
}

// The text is copied out of the BIO before BIO_free, because data points into the BIO's own
// buffer.
std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

}  // namespace

// The root is valid from an hour ago for thirty days, and its key stays in memory so that server()
// can sign with it.
TestPki::TestPki(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_cert("Test Public Root", key, nullptr, nullptr, -3600, 86400L * 30, true, "");
    tarvo_test::write_file(dir_ / "testca.pem", pem(ca));
    ca_key_ = key;
    ca_cert_ = ca;
}

TestPki::~TestPki() {
    X509_free(static_cast<X509*>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

std::pair<std::string, std::string> TestPki::server(const std::string& name, CertKind kind,
                                                    const std::string& host) {
    auto* ca = static_cast<X509*>(ca_cert_);
    auto* ca_key = static_cast<EVP_PKEY*>(ca_key_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    const std::string names = "DNS:" + host + (host == "localhost" ? ",IP:127.0.0.1" : "");
    const char* cn = host.c_str();
    const char* san = names.c_str();
    X509* x = nullptr;
    switch (kind) {
        case CertKind::good:
            x = make_cert(cn, key, ca, ca_key, -3600, 86400L * 7, false, san);
            break;
        case CertKind::expired:
            x = make_cert(cn, key, ca, ca_key, -86400L * 10, -86400L, false, san);
            break;
        case CertKind::self_signed:
            x = make_cert(cn, key, nullptr, nullptr, -3600, 86400L * 7, false, san);
            break;
        case CertKind::wrong_name:
            x = make_cert("other.test", key, ca, ca_key, -3600, 86400L * 7, false,
                          "DNS:other.test");
            break;
    }
    std::string cert_file = (dir_ / (name + ".pem")).string();
    std::string key_file = (dir_ / (name + ".key")).string();
    tarvo_test::write_file(cert_file, pem(x));
    tarvo_test::write_file(key_file, pem(key));
    X509_free(x);
    EVP_PKEY_free(key);
    return {cert_file, key_file};
}

}  // namespace https_test
