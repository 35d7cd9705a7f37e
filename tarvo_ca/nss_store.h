// The browsers' certificate databases of the user (NSS, "sql:" format):
// Chromium's ~/.pki/nssdb and each Firefox profile's folder (a folder under
// ~/.mozilla/firefox that holds cert9.db). certutil (libnss3-tools) does
// every change; the system-wide trust store is never touched.
#pragma once

#include <string>
#include <vector>

#define NSS_CA_NICKNAME "Tarvo local authority"

// The databases under `home`. With `create`, Chromium's is made (empty, no
// password) when missing, so that a browser started later finds the
// authority there.
std::vector<std::string> nss_stores(const std::string& home, bool create);

// Replaces this program's authority in `db` by the certificate in `pem`,
// trusted for servers only. 0, or -1.
int nss_install(const std::string& db, const std::string& pem);

// Deletes every certificate of this program's authority from `db`. 0, or -1
// when one is left.
int nss_remove(const std::string& db);

// Whether `db` holds this program's authority.
bool nss_holds(const std::string& db);
