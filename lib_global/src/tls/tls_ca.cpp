// The local authority: its files, its constraints and the certificates it signs.
#include "tls/tls_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "acl_msg.h"
#include "platform/file.h"

// One authority: its certificate and key, the hosts it may sign for, and a cache of leaf
// certificates by host name, guarded by lock.
struct TLS_CA {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY* leaf_key = nullptr;  // one key serves every leaf of this authority
    std::vector<TLS_HOST> hosts;
    std::mutex lock;
    // renew_at is the time from which the next request signs a new certificate for the host.
    struct Leaf {
        X509* cert = nullptr;
        std::time_t renew_at = 0;
    };
    std::map<std::string, Leaf> leaves;
};

namespace {

// Takes the earliest queued error and clears the rest, so later messages do not report stale
// errors. Returns "unknown error" when the queue is empty.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

// A fresh EC key on the P-256 curve, or null on failure.
EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

// A random positive serial of up to 127 bits, so each certificate, including every re-signed leaf,
// very likely gets its own serial. BN_free accepts the null from a failed BN_new.
int set_serial(X509* x) {
    BIGNUM* bn = BN_new();
    int rc = bn != nullptr && BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                     BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr
                 ? 0
                 : -1;
    BN_free(bn);
    return rc;
}

// Builds the extension from OpenSSL's configuration syntax. issuer is passed so "keyid:always" can
// read the authority's subject key identifier; for the self-signed authority, issuer and cert are
// the same.
int add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return -1;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1 ? 0 : -1;
}

// Sets not-before an hour back (clocks of browser and machine differ a
// little) and not-after `seconds` ahead.
int set_validity(X509* x, long seconds) {
    return X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
                   X509_gmtime_adj(X509_getm_notAfter(x), seconds) != nullptr
               ? 0
               : -1;
}

// Takes ownership of value on every path: it is freed on allocation failure, owned by gn after
// set0, and freed with st when the push fails. Any base that comes with the new subtree is freed
// before gn takes its place.
int add_subtree(STACK_OF(GENERAL_SUBTREE) * list, int type, ASN1_STRING* value) {
    GENERAL_SUBTREE* st = GENERAL_SUBTREE_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (st == nullptr || gn == nullptr) {
        GENERAL_SUBTREE_free(st);
        GENERAL_NAME_free(gn);
        ASN1_STRING_free(value);
        return -1;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    GENERAL_NAME_free(st->base);
    st->base = gn;
    if (sk_GENERAL_SUBTREE_push(list, st) <= 0) {
        GENERAL_SUBTREE_free(st);
        return -1;
    }
    return 0;
}

ASN1_STRING* ia5(const std::string& s) {
    ASN1_IA5STRING* v = ASN1_IA5STRING_new();
    if (v != nullptr && ASN1_STRING_set(v, s.data(), static_cast<int>(s.size())) != 1) {
        ASN1_IA5STRING_free(v);
        return nullptr;
    }
    return v;
}

// An address with an all-ones mask, or (`any`) the whole family.
ASN1_STRING* ip_subtree(const std::string& addr, bool any, bool v6) {
    unsigned char buf[32] = {0};
    int len = v6 ? 32 : 8;
    if (!any) {
        // For a given address the length comes from the parsed form, so v6 matters only with any.
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(addr.c_str());
        if (ip == nullptr) return nullptr;
        int n = ASN1_STRING_length(ip);
        std::memcpy(buf, ASN1_STRING_get0_data(ip), static_cast<size_t>(n));
        ASN1_OCTET_STRING_free(ip);
        len = n * 2;
        std::memset(buf + n, 0xff, static_cast<size_t>(n));
    }
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    if (v != nullptr && ASN1_OCTET_STRING_set(v, buf, len) != 1) {
        ASN1_OCTET_STRING_free(v);
        return nullptr;
    }
    return v;
}

// The DER of the Name Constraints value for `hosts`, in a fixed order, so
// that two lists naming the same sites give the same bytes.
int constraints_der(const std::vector<TLS_HOST>& hosts, std::string* out) {
    std::vector<std::string> names, addrs;
    // Names and addresses go into separate lists, and each is then sorted and stripped of
    // duplicates. Order and repeats in hosts therefore do not change the bytes fits compares.
    for (const TLS_HOST& h : hosts) (h.is_ip ? addrs : names).push_back(h.name);
    for (auto* v : {&names, &addrs}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
    if (nc == nullptr) return -1;
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    int rc = nc->permittedSubtrees != nullptr ? 0 : -1;
    // With no DNS subtree in the permitted list, DNS names would be unconstrained; the placeholder
    // means only names under it could pass.
    if (names.empty()) names.push_back(".invalid");  // a name no certificate can carry
    // Each step runs only while rc is still 0, so the first failure stops the rest and the
    // encoding below is skipped.
    for (const std::string& n : names)
        if (rc == 0) rc = add_subtree(nc->permittedSubtrees, GEN_DNS, ia5(n));
    for (const std::string& a : addrs)
        if (rc == 0)
            rc = add_subtree(nc->permittedSubtrees, GEN_IPADD, ip_subtree(a, false, false));
    // Likewise, when no address is listed, every IPv4 and IPv6 address is excluded, since
    // addresses would otherwise be unconstrained.
    if (rc == 0 && addrs.empty()) {
        nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
        rc = nc->excludedSubtrees != nullptr ? 0 : -1;
        if (rc == 0) rc = add_subtree(nc->excludedSubtrees, GEN_IPADD, ip_subtree("", true, false));
        if (rc == 0) rc = add_subtree(nc->excludedSubtrees, GEN_IPADD, ip_subtree("", true, true));
    }
    unsigned char* der = nullptr;
    int len = rc == 0 ? ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(nc), &der,
                                      ASN1_ITEM_rptr(NAME_CONSTRAINTS))
                      : -1;
    // nc is freed on every path. der is allocated by the encoder and freed after the copy.
    NAME_CONSTRAINTS_free(nc);
    if (len <= 0) return -1;
    out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return 0;
}

// Adds the pre-encoded bytes as a critical extension, so the certificate carries exactly the DER
// that fits later compares.
int add_constraints(X509* cert, const std::string& der) {
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    if (data == nullptr ||
        ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<int>(der.size())) != 1) {
        ASN1_OCTET_STRING_free(data);
        return -1;
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_name_constraints, 1, data);
    ASN1_OCTET_STRING_free(data);
    if (ext == nullptr) return -1;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1 ? 0 : -1;
}

// Self-signed: the issuer is its own subject. Version value 2 is X.509 v3. pathlen 0 lets it sign
// leaves but no further authority, and the key usage limits it to signing certificates and CRLs.
// Any failed step frees the certificate and returns null.
X509* make_ca_cert(EVP_PKEY* key, const std::string& nc_der) {
    X509* x = X509_new();
    if (x == nullptr) return nullptr;
    X509_NAME* name = X509_get_subject_name(x);
    bool ok =
        X509_set_version(x, 2) == 1 && set_serial(x) == 0 &&
        set_validity(x, static_cast<long>(TLS_CA_DAYS) * 86400) == 0 &&
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tarvo"), -1, -1,
                                   0) == 1 &&
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>("Tarvo local authority (this computer only)"),
            -1, -1, 0) == 1 &&
        X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
        add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") == 0 &&
        add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") == 0 &&
        add_ext(x, x, NID_subject_key_identifier, "hash") == 0 && add_constraints(x, nc_der) == 0 &&
        X509_sign(x, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// Returns an empty string when the BIO cannot be made or the write fails; callers test for empty.
std::string pem_of(int (*write)(BIO*, void*), void* obj) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio != nullptr && write(bio, obj) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
}

int write_cert(BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }
int write_key(BIO* bio, void* k) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

// Null when the file cannot be read or holds no PEM certificate.
X509* read_cert(const std::string& path) {
    std::string text;
    if (platform::file_read_all(path.c_str(), text) < 0) return nullptr;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return x;
}

EVP_PKEY* read_key(const std::string& path) {
    std::string text;
    if (platform::file_read_all(path.c_str(), text) < 0) return nullptr;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The PEM text of the key is wiped before the string is released.
    OPENSSL_cleanse(text.data(), text.size());
    return k;
}

// Whether the stored authority can serve `nc_der`: its key is the
// certificate's, its constraints are these, and it has a day left.
bool fits(X509* cert, EVP_PKEY* key, const std::string& nc_der) {
    if (X509_check_private_key(cert, key) != 1) return false;
    int at = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
    if (at < 0) return false;
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // The extension must be critical and byte-for-byte the DER made from the current hosts, so any
    // change in the host list makes a new authority.
    if (X509_EXTENSION_get_critical(ext) != 1 ||
        static_cast<size_t>(ASN1_STRING_length(data)) != nc_der.size() ||
        std::memcmp(ASN1_STRING_get0_data(data), nc_der.data(), nc_der.size()) != 0)
        return false;
    // The authority is kept only if its not-after is more than a day from now.
    std::time_t soon = std::time(nullptr) + 86400;
    return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

}  // namespace

// The authority's folder sits beside the registry file. "conf/hosts" gives "conf/" plus
// TLS_CA_FOLDER, a bare file name gives "./" plus it, and "/hosts" gives a folder under the root.
// An empty path gives an empty string.
std::string tls_ca_folder_for(const std::string& registry_file) {
    if (registry_file.empty()) return {};
    size_t slash = registry_file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : registry_file.substr(0, slash);
    return folder + "/" TLS_CA_FOLDER;
}

// Reuses the stored authority when its files load and fit. Otherwise it makes a new key and
// certificate and writes them out, returning null rather than an authority that is not on disk.
TLS_CA* tls_ca_open(const std::string& folder, const std::vector<TLS_HOST>& hosts) {
    std::string nc_der;
    if (constraints_der(hosts, &nc_der) < 0) {
        acl_msg_error("%s(%d): name constraints: %s", __FUNCTION__, __LINE__,
                      ssl_error_text().c_str());
        return nullptr;
    }
    std::string cert_path = folder + "/" TLS_CA_CERT_FILE, key_path = folder + "/" TLS_CA_KEY_FILE;
    auto* ca = new TLS_CA;
    ca->hosts = hosts;
    ca->cert = read_cert(cert_path);
    ca->key = read_key(key_path);
    // Failed reads, such as missing files, leave errors queued that would otherwise appear in a
    // later ssl_error_text.
    ERR_clear_error();
    if (ca->cert == nullptr || ca->key == nullptr || !fits(ca->cert, ca->key, nc_der)) {
        // Frees whichever half did load before replacing both.
        X509_free(ca->cert);
        EVP_PKEY_free(ca->key);
        ca->key = make_key();
        ca->cert = ca->key != nullptr ? make_ca_cert(ca->key, nc_der) : nullptr;
        if (ca->cert == nullptr) {
            acl_msg_error("%s(%d): making the local authority: %s", __FUNCTION__, __LINE__,
                          ssl_error_text().c_str());
            tls_ca_free(ca);
            return nullptr;
        }
        std::string key_pem = pem_of(write_key, ca->key);
        std::string cert_pem = pem_of(write_cert, ca->cert);
        // The key goes first: a certificate on disk always has its key.
        bool ok = platform::make_folders(folder.c_str()) == 0 && !key_pem.empty() &&
                  !cert_pem.empty() && platform::file_replace(key_path.c_str(), key_pem) == 0 &&
                  platform::file_replace(cert_path.c_str(), cert_pem) == 0;
        // The key's PEM copy is wiped whether or not the writes succeeded.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        if (!ok) {
            acl_msg_error("%s(%d): writing the local authority into %s: %s", __FUNCTION__, __LINE__,
                          folder.c_str(), std::strerror(errno));
            tls_ca_free(ca);
            return nullptr;
        }
        acl_msg_info("%s(%d): new local authority in %s", __FUNCTION__, __LINE__, folder.c_str());
    }
    // A fresh leaf key on each open, kept only in memory like the leaf cache, so every open
    // authority signs its leaves anew.
    ca->leaf_key = make_key();
    if (ca->leaf_key == nullptr) {
        acl_msg_error("%s(%d): leaf key: %s", __FUNCTION__, __LINE__, ssl_error_text().c_str());
        tls_ca_free(ca);
        return nullptr;
    }
    return ca;
}

void tls_ca_free(TLS_CA* ca) {
    if (ca == nullptr) return;
    // Each cached leaf holds one reference; certificates handed out by tls_ca_leaf carry their
    // own.
    for (auto& [name, leaf] : ca->leaves) X509_free(leaf.cert);
    X509_free(ca->cert);
    EVP_PKEY_free(ca->key);
    EVP_PKEY_free(ca->leaf_key);
    delete ca;
}

// Borrowed: no reference is taken, so it lives only as long as ca.
X509* tls_ca_cert(const TLS_CA* ca) { return ca->cert; }

// The host must parse to exactly one entry covered by the authority's list. Under the lock, a
// cached leaf is reused until its renew time; otherwise a new one is signed with the shared leaf
// key. The caller gets a reference to the certificate and to the key and frees both.
int tls_ca_leaf(TLS_CA* ca, const std::string& host, X509** cert, EVP_PKEY** key) {
    if (ca == nullptr || cert == nullptr || key == nullptr)
        acl_msg_fatal("%s(%d): null argument", __FUNCTION__, __LINE__);
    std::vector<TLS_HOST> one;
    if (tls_hosts_parse(host, &one) != 1 || !tls_hosts_cover(ca->hosts, one[0].name)) {
        acl_msg_warn("%s(%d): host(%s) is not listed: no certificate", __FUNCTION__, __LINE__,
                     host.c_str());
        return -1;
    }
    const TLS_HOST& h = one[0];
    std::lock_guard<std::mutex> guard(ca->lock);
    std::time_t now = std::time(nullptr);
    // operator[] creates an empty entry for a new host. A failed signing erases it below, so no
    // empty entry stays in the cache.
    TLS_CA::Leaf& leaf = ca->leaves[h.name];
    if (leaf.cert == nullptr || now >= leaf.renew_at) {
        X509_free(leaf.cert);
        leaf.cert = X509_new();
        X509* x = leaf.cert;
        std::string san = (h.is_ip ? "IP:" : "DNS:") + h.name;
        bool ok = x != nullptr && X509_set_version(x, 2) == 1 && set_serial(x) == 0 &&
                  set_validity(x, static_cast<long>(TLS_LEAF_DAYS) * 86400) == 0 &&
                  // An address in the common name would be read as a DNS name
                  // under the constraints; the SAN alone names an address.
                  X509_NAME_add_entry_by_txt(
                      X509_get_subject_name(x), h.is_ip ? "O" : "CN", MBSTRING_ASC,
                      reinterpret_cast<const unsigned char*>(h.is_ip ? "Tarvo" : h.name.c_str()),
                      -1, -1, 0) == 1 &&
                  X509_set_issuer_name(x, X509_get_subject_name(ca->cert)) == 1 &&
                  X509_set_pubkey(x, ca->leaf_key) == 1 &&
                  add_ext(x, ca->cert, NID_basic_constraints, "critical,CA:FALSE") == 0 &&
                  add_ext(x, ca->cert, NID_key_usage, "critical,digitalSignature") == 0 &&
                  add_ext(x, ca->cert, NID_ext_key_usage, "serverAuth") == 0 &&
                  add_ext(x, ca->cert, NID_subject_alt_name, san.c_str()) == 0 &&
                  add_ext(x, ca->cert, NID_authority_key_identifier, "keyid:always") == 0 &&
                  X509_sign(x, ca->key, EVP_sha256()) > 0;
        if (!ok) {
            acl_msg_error("%s(%d): leaf for %s: %s", __FUNCTION__, __LINE__, h.name.c_str(),
                          ssl_error_text().c_str());
            // leaf refers into the map entry and is invalid after the erase, so the function
            // returns at once.
            X509_free(leaf.cert);
            ca->leaves.erase(h.name);
            return -1;
        }
        // The renew time falls TLS_LEAF_RENEW seconds before the not-after just set, so a leaf is
        // replaced while still valid.
        leaf.renew_at = now + static_cast<std::time_t>(TLS_LEAF_DAYS) * 86400 - TLS_LEAF_RENEW;
        // Once per host and validity: the record of every name signed for.
        acl_msg_info("%s(%d): leaf for %s made", __FUNCTION__, __LINE__, h.name.c_str());
    }
    X509_up_ref(leaf.cert);
    EVP_PKEY_up_ref(ca->leaf_key);
    *cert = leaf.cert;
    *key = ca->leaf_key;
    return 0;
}

// The key goes first. A missing file is not an error, and a failure on one file does not stop the
// attempt on the other.
int tls_ca_remove(const std::string& folder) {
    int rc = 0;
    for (const char* name : {TLS_CA_KEY_FILE, TLS_CA_CERT_FILE}) {
        std::string path = folder + "/" + name;
        if (platform::file_unlink(path.c_str()) < 0 && errno != ENOENT) {
            acl_msg_error("%s(%d): remove %s: %s", __FUNCTION__, __LINE__, path.c_str(),
                          std::strerror(errno));
            rc = -1;
        }
    }
    return rc;
}
