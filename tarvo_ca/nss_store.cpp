/*
 * Finds the user's NSS certificate databases and changes them by running certutil as a child
 * process and reading its exit code. nss_install first calls nss_remove, which deletes the
 * certificate and rechecks through nss_holds. Every operation therefore comes down to certutil's
 * -A, -D, -L or -N.
 */
#include "nss_store.h"

#include <cstdio>

#include "platform/disk.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

int certutil(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"certutil"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    // If certutil cannot be started, the result is -1, which nss_holds reads as not holding.
    if (platform::process_run_wait(argv, &code) != 0) {
        std::fprintf(stderr, "tarvo-ca: certutil cannot be run (install libnss3-tools)\n");
        return -1;
    }
    return code;
}

bool has_db(const std::string& folder) {
    // The presence of cert9.db marks a database in the "sql:" format.
    return platform::file_size((folder + "/cert9.db").c_str()) >= 0;
}

}  // namespace

std::vector<std::string> nss_stores(const std::string& home, bool create) {
    std::vector<std::string> stores;
    if (home.empty()) return stores;
    const std::string chromium = home + "/.pki/nssdb";
    if (!has_db(chromium) && create && platform::make_folders(chromium.c_str()) == 0)
        certutil({"-N", "-d", "sql:" + chromium, "--empty-password"});
    if (has_db(chromium)) stores.push_back(chromium);
    const std::string firefox = home + "/.mozilla/firefox";
    std::vector<platform::FolderEntry> entries;
    if (platform::folder_entries(firefox, entries) == 0) {
        for (const auto& e : entries) {
            if (!e.is_folder) continue;
            std::string profile = firefox + "/" + e.name;
            if (has_db(profile)) stores.push_back(profile);
        }
    }
    return stores;
}

int nss_install(const std::string& db, const std::string& pem) {
    // An older authority (made for another list) goes first: one name, one
    // certificate.
    nss_remove(db);
    // Trust "C,," marks the certificate as an authority for server certificates only, with no
    // trust for mail or code signing.
    return certutil({"-A", "-d", "sql:" + db, "-n", NSS_CA_NICKNAME, "-t", "C,,", "-i", pem}) == 0
               ? 0
               : -1;
}

int nss_remove(const std::string& db) {
    // certutil deletes one certificate of the name per call.
    for (int i = 0; i < 16 && nss_holds(db); i++)
        certutil({"-D", "-d", "sql:" + db, "-n", NSS_CA_NICKNAME});
    return nss_holds(db) ? -1 : 0;
}

bool nss_holds(const std::string& db) {
    return certutil({"-L", "-d", "sql:" + db, "-n", NSS_CA_NICKNAME}) == 0;
}
