// libFuzzer targets over the configuration readers of the desktop side. One
// source, three programs: CONFIG_FUZZ_TARGET selects what the input is.
//
//   1 (reg)      the registry file (".reg" text): the settings key read as
//                the programs read it, its names listed, a value written and
//                read back;
//   2 (ini)      a profile file (".ini"): the keys the programs read, then a
//                value written and read back;
//   3 (monitor)  the monitor's configuration file of "key=value" lines.
//
// A value written must read back as written whenever the write succeeded.
// Anything the code does with an input must end without a crash, a sanitizer
// report, a leak or a read beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"

#if CONFIG_FUZZ_TARGET == 1
#include "platform/registry.h"
#elif CONFIG_FUZZ_TARGET == 2
#include "platform/profile.h"
#elif CONFIG_FUZZ_TARGET == 3
#include "acl_msg.h"
#include "initial.h"
#include "lc_config.h"
#else
#error "define CONFIG_FUZZ_TARGET as 1 (reg), 2 (ini) or 3 (monitor)"
#endif

namespace {

std::string g_file;  // the file read, in a folder of this process

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = fuzz_support::private_folder("config_fuzz_") + "/config";
#if CONFIG_FUZZ_TARGET == 1
    ::setenv("TARVO_REGISTRY", g_file.c_str(), 1);
#elif CONFIG_FUZZ_TARGET == 3
    acl_msg_open("/dev/null", "log");
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz_support::write_file(g_file, input);
#if CONFIG_FUZZ_TARGET == 1
    using platform::RegKey;
    using platform::RegRoot;
    const char* settings = "Software\\Quorlen\\Productions\\06";
    RegKey key;
    if (RegKey::open(RegRoot::local_machine, settings, key) == 0) {
        platform::RegValue value;
        for (const char* name : {"CachePath", "MaxSpace", "ClientId", "SpaceUsed", ""})
            key.query(name, value);
        std::vector<std::string> names;
        key.value_names(names);
        key.subkeys(names);
    }
    RegKey written;
    if (RegKey::create(RegRoot::current_user, "Software\\Fuzz", written) == 0 &&
        written.set_string("Value", "a \"quoted\" \\ text") == 0) {
        platform::RegValue back;
        if (written.query("Value", back) != 0 || back.type != platform::RegType::string ||
            back.text != "a \"quoted\" \\ text")
            __builtin_trap();
    }
#elif CONFIG_FUZZ_TARGET == 2
    char buf[300];
    const char* keys[][2] = {{"proxy", "listen_ip"},   {"proxy", "listen_port"},
                             {"server", "session_ip"}, {"p2p", "file_regular"},
                             {"media", "GrabDelay"},   {"server", "proxy_process"}};
    for (const auto& k : keys) {
        platform::profile_read_string(k[0], k[1], "default", buf, sizeof(buf), g_file.c_str());
        platform::profile_read_int(k[0], k[1], -7, g_file.c_str());
    }
    platform::profile_read_string("proxy", "listen_ip", nullptr, buf, 1, g_file.c_str());
    if (platform::profile_write_string("proxy", "listen_port", "28081", g_file.c_str()) == 0) {
        platform::profile_read_string("proxy", "listen_port", "", buf, sizeof(buf), g_file.c_str());
        if (std::string(buf) != "28081") __builtin_trap();
    }
#else
    SAFEDAEMON_CONF conf;
    monitor_config(g_file.c_str(), &conf, 0);
    LC_CONFIG cfg;
    LC_ConfigLoad(&cfg, g_file.c_str());
    std::string text;
    int number = 0;
    for (const char* key : {"exec_name", "test_site", "p2p_proxy_port", "test_times", ""}) {
        LC_ConfigGetString(&cfg, key, text);
        if (text.size() > LC_CONFIG_TEXT_MAX) __builtin_trap();
        LC_ConfigGetInt(&cfg, key, &number);
    }
#endif
    return 0;
}
