/*
 * Chooses at start-up between intercepting and tunneling HTTPS. It finds the authority folder
 * beside the registry file and deletes the authority when interception is off. Otherwise it opens
 * an authority for the parsed host list and hands it to conf.proxy, so the proxy must already
 * exist.
 */
#include "service_https.h"

#include <vector>

#include "acl_msg.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "proxy/aio_proxy.h"
#include "tls/tls_ca.h"

void service_https_init(SERVICE_CONF& conf) {
    const std::string folder = tls_ca_folder_for(platform::registry_file());
    if (folder.empty()) {
        acl_msg_warn("%s(%d): no folder for the local authority: https is tunneled", __func__,
                     __LINE__);
        return;
    }
    if (!conf.https_intercept) {
        const std::string key = folder + "/" TLS_CA_KEY_FILE;
        // A key file of size 0 or more shows an authority was made; only then is removal tried and
        // logged.
        if (platform::file_size(key.c_str()) >= 0 && tls_ca_remove(folder) == 0)
            acl_msg_info("%s(%d): https interception off: local authority removed", __func__,
                         __LINE__);
        return;
    }
    std::vector<TLS_HOST> hosts;
    tls_hosts_parse(conf.https_hosts, &hosts);
    // The authority lives as long as the process, like the proxy that uses it.
    TLS_CA* ca = tls_ca_open(folder, hosts);
    if (ca == nullptr) {
        acl_msg_error("%s(%d): no local authority: https is tunneled", __func__, __LINE__);
        return;
    }
    aio_proxy_set_tls(conf.proxy, ca, hosts);
    acl_msg_info("%s(%d): intercepting https of %d site(s)", __func__, __LINE__,
                 static_cast<int>(hosts.size()));
}
