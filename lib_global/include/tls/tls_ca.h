// The local certificate authority of HTTPS interception.
//
// It lives in a folder "tarvo-ca" beside the registry file: "ca.pem" (the
// self-signed certificate) and "ca.key" (its private key, mode 0600). Its
// certificate carries a critical Name Constraints extension built from the
// site list: permitted dNSName subtrees for the listed domains (".invalid"
// when none is listed) and permitted iPAddress subtrees for the listed
// addresses (excluded 0.0.0.0/0 and ::/0 when none is listed), so that the
// key, even stolen, signs for nothing else. Ports do not enter the
// certificate: a list that changes only its ports keeps the authority.
//
// The key is never logged. The authority answers from the proxy thread and
// from workers: tls_ca_leaf locks its own cache.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "tls/tls_hosts.h"

struct TLS_CA;

#define TLS_CA_FOLDER "tarvo-ca"
#define TLS_CA_CERT_FILE "ca.pem"
#define TLS_CA_KEY_FILE "ca.key"
#define TLS_CA_DAYS 730       // validity of the authority
#define TLS_LEAF_DAYS 7       // validity of a leaf certificate
#define TLS_LEAF_RENEW 86400  // seconds before its end a cached leaf is made again

// The authority's folder for the registry file `registry_file` (its folder +
// "tarvo-ca"); "" when `registry_file` is "".
std::string tls_ca_folder_for(const std::string& registry_file);

// Opens the authority in `folder` for `hosts`: the one there when its
// certificate, key and constraints fit the list and it has more than a day
// left, else a new one (the old files are replaced). Null, logged, when the
// folder or the files cannot be made or read. `hosts` may be empty: the
// authority then signs for nothing.
TLS_CA* tls_ca_open(const std::string& folder, const std::vector<TLS_HOST>& hosts);

void tls_ca_free(TLS_CA* ca);

// The authority's certificate (owned by `ca`).
X509* tls_ca_cert(const TLS_CA* ca);

// A leaf certificate for `host` (SAN = the host, valid TLS_LEAF_DAYS) and its
// key, made on first use and cached; each comes with a reference the caller
// frees (X509_free, EVP_PKEY_free). -1, logged, when the list does not
// cover `host` or the certificate cannot be made.
int tls_ca_leaf(TLS_CA* ca, const std::string& host, X509** cert, EVP_PKEY** key);

// Deletes the key and the certificate of the authority in `folder`. 0 when
// neither exists afterwards, -1 (logged) otherwise.
int tls_ca_remove(const std::string& folder);
