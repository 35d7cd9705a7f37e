/*
 * Reads and writes the https section of the proxy's ini file in the program folder, runs the
 * certificate helper program with a command, and turns its status output into one line of text for
 * the user.
 */
#include "speed/https_setting.h"

#include <sstream>

#include "platform/child_process.h"
#include "platform/profile.h"
#include "speed/proxy_control.h"

namespace tarvospeed {

THttpsSetting ReadHttpsSetting(const std::string& program_folder) {
    const std::string ini = program_folder + TARVOPROXY_INI;
    THttpsSetting s;
    // Any nonzero stored value counts as intercept on.
    s.Intercept = platform::profile_read_int("https", "intercept", 0, ini.c_str()) != 0;
    char buf[4096] = "";
    std::size_t n =
        platform::profile_read_string("https", "hosts", "", buf, sizeof buf, ini.c_str());
    // Uses the count returned by the read rather than searching for the terminator.
    s.Hosts.assign(buf, n);
    return s;
}

int WriteHttpsSetting(const std::string& program_folder, const THttpsSetting& s) {
    const std::string ini = program_folder + TARVOPROXY_INI;
    // The || stops at the first failed write, so hosts are not written when the intercept flag
    // could not be.
    if (platform::profile_write_string("https", "intercept", s.Intercept ? "1" : "0",
                                       ini.c_str()) != 0 ||
        platform::profile_write_string("https", "hosts", s.Hosts.c_str(), ini.c_str()) != 0)
        return -1;
    return 0;
}

int RunTarvoCa(const std::string& program_folder, const std::string& command, std::string& out) {
    // The helper program is run from the program folder with the command as its single argument;
    // its output is returned in out.
    return platform::run_program({program_folder + TARVO_CA_PROGRAM, command}, out, 60000);
}

std::string HttpsStoresText(const std::string& status_output) {
    std::istringstream in(status_output);
    std::string line, stores;
    while (std::getline(in, line)) {
        // rfind at position 0 tests for a "holds " prefix; other lines are skipped.
        if (line.rfind("holds ", 0) != 0) continue;
        if (!stores.empty()) stores += "; ";
        // Strips the six-character prefix and joins the rest with "; ", e.g. "holds A" and "holds
        // B" give "A; B".
        stores += line.substr(6);
    }
    // Without any "holds " line the fixed not-installed message is returned.
    return stores.empty() ? "本机证书未安装到任何浏览器" : "本机证书已安装到: " + stores;
}

}  // namespace tarvospeed
