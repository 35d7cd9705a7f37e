// The HTTPS interception settings the settings window edits: [https]
// intercept and hosts of the proxy's "tarvoproxy.ini" in the program folder,
// and the tool "tarvo-ca" beside the programs that puts the proxy's local
// authority into the browsers' certificate stores or takes it out.
#pragma once

#include <string>

namespace tarvospeed {

constexpr const char* TARVO_CA_PROGRAM = "tarvo-ca";

struct THttpsSetting {
    bool Intercept = false;
    std::string Hosts;  // "site;site:port;address"
    bool operator==(const THttpsSetting&) const = default;
};

THttpsSetting ReadHttpsSetting(const std::string& program_folder);
// 0, or -1 when the file cannot be written.
int WriteHttpsSetting(const std::string& program_folder, const THttpsSetting& s);

// Runs tarvo-ca `command` ("install", "remove", "status") from the program
// folder; its standard output in `out`. Its exit status, -1 when it could
// not run.
int RunTarvoCa(const std::string& program_folder, const std::string& command, std::string& out);

// The settings window's line about the stores, from the output of
// "tarvo-ca status" (one "holds DB" line per store).
std::string HttpsStoresText(const std::string& status_output);

}  // namespace tarvospeed
