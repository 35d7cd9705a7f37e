// The local authority: its constraints, the leaves it signs and refuses,
// what OpenSSL's own verification makes of certificates under it, its files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support.h"
#include "tls/tls_ca.h"

namespace {

namespace fs = std::filesystem;

// Parses a semicolon-separated site list and drops tls_hosts_parse's count of kept entries, so a
// test can pass a list straight to tls_ca_open.
std::vector<TLS_HOST> hosts_of(const char* text) {
    std::vector<TLS_HOST> hosts;
    tls_hosts_parse(text, &hosts);
    return hosts;
}

// The constraints as text lines "permitted DNS:x", "excluded IP:0.0.0.0/0"...
std::vector<std::string> constraint_lines(X509* cert, int* critical) {
    // X509_get_ext_d2i writes the extension's critical flag into crit. It writes 1 when the
    // extension is critical and a negative value when it is absent, so a caller that expects 1
    // also fails when the certificate has no constraints.
    int crit = -1;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
    *critical = crit;
    std::vector<std::string> lines;
    // With no name-constraints extension the list comes back empty, and *critical already shows
    // that it was absent.
    if (nc == nullptr) return lines;
    auto add = [&lines](STACK_OF(GENERAL_SUBTREE) * list, const char* kind) {
        for (int i = 0; i < sk_GENERAL_SUBTREE_num(list); i++) {
            GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(list, i)->base;
            if (gn->type == GEN_IPADD) {  // address and mask, in hex
                std::string hex;
                const unsigned char* p = ASN1_STRING_get0_data(gn->d.iPAddress);
                for (int k = 0; k < ASN1_STRING_length(gn->d.iPAddress); k++) {
                    char b[3];
                    // Two hex digits plus the terminator fill the 3-byte buffer.
                    std::snprintf(b, sizeof(b), "%02x", p[k]);
                    hex += b;
                }
                lines.push_back(std::string(kind) + " IP:" + hex);
                continue;
            }
            // Other name types go through OpenSSL's text form as name/value pairs, such as "DNS"
            // and "cdn.example". The pairs are copied into lines and the stack is then freed.
            STACK_OF(CONF_VALUE)* vals = i2v_GENERAL_NAME(nullptr, gn, nullptr);
            for (int j = 0; j < sk_CONF_VALUE_num(vals); j++) {
                CONF_VALUE* v = sk_CONF_VALUE_value(vals, j);
                lines.push_back(std::string(kind) + " " + v->name + ":" + v->value);
            }
            sk_CONF_VALUE_pop_free(vals, X509V3_conf_free);
        }
    };
    // Permitted lines come before excluded ones, and the tests' expected lists follow that order.
    add(nc->permittedSubtrees, "permitted");
    add(nc->excludedSubtrees, "excluded");
    NAME_CONSTRAINTS_free(nc);
    return lines;
}

// A leaf for `san` signed with the authority's key as someone holding the
// stolen key file would make it, free of the authority's own refusal.
X509* hand_made_leaf(const std::string& key_file, X509* ca_cert, const std::string& san) {
    // The authority's private key is read from its PEM file with no password callback. A fresh
    // P-256 key becomes the leaf's public key.
    std::string pem = tarvo_test::read_file(key_file);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version value 2 means X.509 v3, which is needed for the subjectAltName extension.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Valid from a minute ago to an hour ahead, so clock drift between signing and verifying does
    // not matter.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Names ca_cert as the issuer and x as the subject, so OpenSSL can build the extension from
    // text.
    X509V3_set_ctx(&ctx, ca_cert, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing directly with the authority's key skips tls_ca_leaf's own check. Only the name
    // constraints in ca_cert can then make verification fail.
    X509_sign(x, ca_key, EVP_sha256());
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return x;
}

// OpenSSL's chain verification of `leaf` with `ca` as the only trust anchor:
// X509_V_OK or the error.
int verify(X509* ca, X509* leaf) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // X509_verify_cert returns 1 on success. Otherwise the context's error is returned, for
    // example X509_V_ERR_PERMITTED_VIOLATION.
    int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return rc;
}

// Every site list must produce critical constraints that leave no name type open. A DNS list
// permits exactly its names, sorted and without ports, and excludes all IPv4 and IPv6 ranges with
// zero address and mask. An address list permits only ".invalid" for DNS, plus each address as
// /32. An empty list gets both restrictions.
TEST(TlsCa, ConstraintsAreCriticalAndLeaveNoNameTypeOpen) {
    struct Case {
        const char* list;
        std::vector<std::string> lines;
    } cases[] = {
        {"video.test;cdn.example:8443",
         {"permitted DNS:cdn.example", "permitted DNS:video.test",
          "excluded IP:" + std::string(16, '0'), "excluded IP:" + std::string(64, '0')}},
        {"10.1.2.3", {"permitted DNS:.invalid", "permitted IP:0a010203ffffffff"}},
        {"",
         {"permitted DNS:.invalid", "excluded IP:" + std::string(16, '0'),
          "excluded IP:" + std::string(64, '0')}},
    };
    for (const Case& c : cases) {
        tarvo_test::TempDir dir;
        TLS_CA* ca = tls_ca_open(dir.file("tarvo-ca"), hosts_of(c.list));
        // Streaming c.list into the message names the failing case.
        ASSERT_NE(ca, nullptr) << c.list;
        int critical = 0;
        std::vector<std::string> lines = constraint_lines(tls_ca_cert(ca), &critical);
        EXPECT_EQ(critical, 1) << c.list;
        EXPECT_EQ(lines, c.lines) << c.list;
        // X509_check_ca returns 1 for a certificate usable as a CA.
        EXPECT_EQ(X509_check_ca(tls_ca_cert(ca)), 1);
        tls_ca_free(ca);
    }
}

TEST(TlsCa, SignsListedNamesAndRefusesOthers) {
    tarvo_test::TempDir dir;
    TLS_CA* ca = tls_ca_open(dir.file("tarvo-ca"), hosts_of("video.test;1.2.3.4"));
    ASSERT_NE(ca, nullptr);
    for (const char* host : {"video.test", "www.video.test", "1.2.3.4"}) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(tls_ca_leaf(ca, host, &cert, &key), 0) << host;
        EXPECT_EQ(verify(tls_ca_cert(ca), cert), X509_V_OK) << host;
        EXPECT_EQ(X509_check_private_key(cert, key), 1);
        X509* again = nullptr;
        EVP_PKEY* key2 = nullptr;
        ASSERT_EQ(tls_ca_leaf(ca, host, &again, &key2), 0);
        // Both pointers are freed below, so each successful call gives the caller its own
        // reference to the one cached leaf.
        EXPECT_EQ(again, cert) << "leaves are cached";
        X509_free(again);
        EVP_PKEY_free(key2);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // These are refused: an unrelated domain, a listed name used as a prefix, a neighbouring
    // address, and the bare parent label. Each returns -1 and leaves cert null.
    for (const char* host : {"example.com", "video.test.evil", "1.2.3.5", "test"}) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(tls_ca_leaf(ca, host, &cert, &key), -1) << host;
        EXPECT_EQ(cert, nullptr);
    }
    tls_ca_free(ca);
}

// With the key file in hand anyone can sign any name. Only the constraints in the authority's
// certificate decide what OpenSSL accepts, and a name type they do not mention, such as email,
// passes.
TEST(TlsCa, StolenKeyCannotSignForUnlistedNames) {
    tarvo_test::TempDir dir;
    std::string folder = dir.file("tarvo-ca");
    TLS_CA* ca = tls_ca_open(folder, hosts_of("video.test;1.2.3.4"));
    ASSERT_NE(ca, nullptr);
    struct Case {
        const char* san;
        int expected;
    } cases[] = {
        {"DNS:www.video.test", X509_V_OK},
        {"DNS:bank.example", X509_V_ERR_PERMITTED_VIOLATION},
        {"DNS:video.test.evil", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:1.2.3.4", X509_V_OK},
        {"IP:9.9.9.9", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:::1", X509_V_ERR_PERMITTED_VIOLATION},
        {"email:a@bank.example", X509_V_OK},  // not a server name: browsers ignore it
    };
    for (const Case& c : cases) {
        X509* leaf = hand_made_leaf(folder + "/ca.key", tls_ca_cert(ca), c.san);
        // Only success versus failure is checked; the listed error code is not compared.
        if (c.expected == X509_V_OK)
            EXPECT_EQ(verify(tls_ca_cert(ca), leaf), X509_V_OK) << c.san;
        else
            EXPECT_NE(verify(tls_ca_cert(ca), leaf), X509_V_OK) << c.san;
        X509_free(leaf);
    }
    tls_ca_free(ca);

    // An authority for addresses only: every name is refused, and no address
    // outside the list either.
    TLS_CA* none = tls_ca_open(folder, hosts_of(""));
    ASSERT_NE(none, nullptr);
    // The DNS name falls outside the permitted ".invalid", and both addresses fall inside the
    // excluded all-address ranges.
    for (const char* san : {"DNS:video.test", "IP:1.2.3.4", "IP:::1"}) {
        X509* leaf = hand_made_leaf(folder + "/ca.key", tls_ca_cert(none), san);
        EXPECT_NE(verify(tls_ca_cert(none), leaf), X509_V_OK) << san;
        X509_free(leaf);
    }
    tls_ca_free(none);
}

TEST(TlsCa, FilesArePrivateKeptForTheSameListAndRemoved) {
    tarvo_test::TempDir dir;
    // The authority's folder is "tarvo-ca" beside the registry file.
    std::string folder = tls_ca_folder_for(dir.file("registry.reg"));
    EXPECT_EQ(folder, dir.file("tarvo-ca"));
    TLS_CA* ca = tls_ca_open(folder, hosts_of("video.test;b.test"));
    ASSERT_NE(ca, nullptr);
    fs::perms key_perms = fs::status(folder + "/ca.key").permissions();
    // Masking with perms::all compares only the permission bits: the key must be 0600.
    EXPECT_EQ(key_perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string first = tarvo_test::read_file(folder + "/ca.pem");
    EXPECT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
    tls_ca_free(ca);

    // The same sites in another order and with other ports: the same authority.
    ca = tls_ca_open(folder, hosts_of("b.test:8443;VIDEO.test"));
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(tarvo_test::read_file(folder + "/ca.pem"), first);
    tls_ca_free(ca);

    // Another list: a new authority replaces the old one.
    ca = tls_ca_open(folder, hosts_of("video.test"));
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(tarvo_test::read_file(folder + "/ca.pem"), first);
    tls_ca_free(ca);

    // A damaged key file: made again.
    tarvo_test::write_file(folder + "/ca.key", "garbage");
    ca = tls_ca_open(folder, hosts_of("video.test"));
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(tarvo_test::read_file(folder + "/ca.key").find("PRIVATE KEY"), std::string::npos);
    tls_ca_free(ca);

    // Removing twice succeeds, so removing an authority that is already gone returns 0.
    EXPECT_EQ(tls_ca_remove(folder), 0);
    EXPECT_FALSE(fs::exists(folder + "/ca.key"));
    EXPECT_FALSE(fs::exists(folder + "/ca.pem"));
    EXPECT_EQ(tls_ca_remove(folder), 0);
}

}  // namespace
