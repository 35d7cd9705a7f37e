// tarvo-ca: puts the local authority of HTTPS interception into the user's
// browser databases, or takes it out again. The settings window runs it.
//
//   tarvo-ca install   the authority tarvoproxy made (ca.pem in the folder
//                      "tarvo-ca" beside the registry file) into every store
//   tarvo-ca remove    the authority out of every store; its key and
//                      certificate files deleted
//   tarvo-ca status    one line per store that holds it
//
// Each store is one line on standard output: "installed DB", "removed DB",
// "holds DB". Exit status 0 when every store did as asked, 1 otherwise, 2 for
// a bad command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "nss_store.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/self.h"
#include "tls/tls_ca.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: tarvo-ca install|remove|status\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    const std::string command = argv[1];
    const std::string folder = tls_ca_folder_for(platform::registry_file());
    const std::string home = platform::home_folder();
    int rc = 0;
    if (command == "install") {
        const std::string pem = folder + "/" TLS_CA_CERT_FILE;
        if (folder.empty() || platform::file_size(pem.c_str()) < 0) {
            std::fprintf(stderr,
                         "tarvo-ca: no authority at %s: turn interception on and start "
                         "tarvoproxy first\n",
                         pem.c_str());
            return 1;
        }
        for (const std::string& db : nss_stores(home, true)) {
            if (nss_install(db, pem) == 0) {
                std::printf("installed %s\n", db.c_str());
            } else {
                std::fprintf(stderr, "tarvo-ca: install into %s failed\n", db.c_str());
                rc = 1;
            }
        }
    } else if (command == "remove") {
        for (const std::string& db : nss_stores(home, false)) {
            if (!nss_holds(db)) continue;
            if (nss_remove(db) == 0) {
                std::printf("removed %s\n", db.c_str());
            } else {
                std::fprintf(stderr, "tarvo-ca: remove from %s failed\n", db.c_str());
                rc = 1;
            }
        }
        if (!folder.empty() && tls_ca_remove(folder) != 0) rc = 1;
    } else if (command == "status") {
        for (const std::string& db : nss_stores(home, false))
            if (nss_holds(db)) std::printf("holds %s\n", db.c_str());
    } else {
        return usage();
    }
    std::fflush(stdout);
    return rc;
}
