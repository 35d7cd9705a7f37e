/*
 * Connects the service to the P2P resource module. service_resource_init gives the module
 * callbacks that read the configuration, save the space figure and report logins, each with the
 * settings record as its argument. Logins publish the client id through the atomic conf.client_id.
 * A queued worker job polls that value until it is non-zero, so the crash uploader arguments can
 * carry the id. A mutex serializes replacement of those arguments.
 */
#include "service_p2p.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "acl_msg.h"
#include "acl_workq.h"
#include "crash_report.h"
#include "p2p_resource.h"
#include "p2p_session.h"
#include "service_registry.h"
#include "store_http/p2p_worker.h"

void _p2p_session_onlogin(std::uint16_t state, std::uint32_t client_id) {
    SERVICE_CONF& conf = service_conf();
    g_client.client_id = client_id;
    g_client.login_state = state;
    conf.client_id = client_id;
    if (client_id == 0) return;
    acl_debug(ACL_DEBUG_RESOURCES, 2)("%s(%d): login callback. client id is %d, state is %d",
                                      __func__, __LINE__, static_cast<int>(client_id),
                                      static_cast<int>(state));
    registry_write_int(platform::RegRoot::local_machine, SERVICE_REGISTRY_KEY, "ClientId",
                       client_id);
}

namespace {

// The configuration as the resource module needs it: the service's settings,
// read into the settings record, then handed over as plain values.
int read_resource_config(void* arg, P2P_CLIENT_CONFIG* out) {
    SERVICE_CONF& conf = *static_cast<SERVICE_CONF*>(arg);
    int ret = _read_config(&conf);
    // Debug output is set up only after _read_config, because debug_level comes from the ini file.
    acl_debug_init(conf.debug_level.c_str());
    out->cache_path = conf.cache_path;
    // Converts back from bytes to MiB: 1048576000 gives 1000.
    out->max_space_mb = static_cast<std::uint32_t>(conf.max_space / SERVICE_MB);
    out->client_id = conf.client_id.load();
    out->space_left = conf.space_left;
    out->app_dir = conf.program_folder;
    out->config_path = conf.config_path;
    out->session_ip = conf.session_ip;
    out->session_port = conf.session_port;
    // The output is filled even when _read_config returned -1 because the cache folder could not
    // be created.
    return ret;
}

int save_space_left(void*, const char* decimal) {
    // The decimal string goes to SpaceUsed, which _read_config parses into space_left on the next
    // start.
    return registry_write_string(platform::RegRoot::local_machine, SERVICE_REGISTRY_KEY,
                                 "SpaceUsed", decimal);
}

}  // namespace

int service_resource_init(SERVICE_CONF& conf) {
    P2P_CLIENT_SERVICE service{};
    service.read_config = read_resource_config;
    service.save_space_left = save_space_left;
    service.on_login = _p2p_session_onlogin;
    service.arg = &conf;
    // Pieces fetched from peers go to the store's P2P download workers.
    return p2p_client_init(conf.workq, p2p_save_fn, &service);
}

std::string service_uploader_args(const SERVICE_CONF& conf, std::uint32_t client_id) {
    return "-u " + std::to_string(client_id) + " -s " + conf.logsvr_ip + ":" +
           std::to_string(conf.logsvr_port);
}

namespace {

std::mutex g_args_mu;  // guards conf.uploader_args against a second writer

}  // namespace

void service_set_uploader_args(SERVICE_CONF& conf, const std::string& args) {
    std::lock_guard<std::mutex> lock(g_args_mu);
    conf.uploader_args = args.substr(0, SERVICE_STRING_MAX);
    crash_report_set_uploader_args(conf.uploader_args.c_str());
}

void service_uploader_args_init(SERVICE_CONF& conf, std::uint32_t id) {
    if (id != 0) {
        service_set_uploader_args(conf, service_uploader_args(conf, id));
        return;
    }
    acl_workq_add(conf.workq, wait_regok_thread, 0, &conf);
}

void wait_regok_thread(int, ACL_WORKER_ATTR* worker) {
    SERVICE_CONF& conf = *static_cast<SERVICE_CONF*>(worker->job_arg);
    int i = 0;
    std::uint32_t id;
    // Reads the atomic on each pass. The loop has no limit, so the job holds a worker until a
    // login reports a non-zero id; i counts the seconds waited.
    while ((id = conf.client_id) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        i++;
    }
    acl_debug(ACL_DEBUG_STARTUP, 2)("%s(%d): wakeup, get uid=%u, i=%d", __func__, __LINE__,
                                    static_cast<unsigned>(id), i);
    service_set_uploader_args(conf, service_uploader_args(conf, id));
}
