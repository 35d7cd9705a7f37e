// The desktop's proxy setting taken whole and put back whole.
#include <string>

#include "platform/browser_proxy.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace platform {

namespace {

// "schema key value" lines of `gsettings list-recursively`; false when the
// tool or the schema is missing.
bool desktop_keys(std::vector<DesktopProxyKey>& out) {
    // The output is emptied first, so any failure below leaves it empty.
    out.clear();
    const std::string tool = program_locate("gsettings");
    if (tool.empty()) return false;
    std::string text;
    // A nonzero result, whether the run failed or the tool exited with an error, is treated like a
    // missing tool or schema.
    if (run_program({tool, "list-recursively", DESKTOP_PROXY_SCHEMA}, text, 30000) != 0)
        return false;
    // Each line splits at its first two spaces, and the value keeps the rest of the line. For
    // example, "s k 'a b'" gives schema "s", key "k" and value "'a b'". A line with fewer than two
    // spaces is skipped, and a last line without a newline is still read.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    // A listing that yields no keys counts as failure.
    return !out.empty();
}

}  // namespace

int desktop_proxy_snapshot(std::vector<DesktopProxyKey>& out) { return desktop_keys(out) ? 0 : 1; }

int desktop_proxy_restore(const std::vector<DesktopProxyKey>& saved) {
    std::vector<DesktopProxyKey> now;
    // When reading fails, `now` is empty and every saved key counts as differing, so all are set.
    desktop_keys(now);
    auto differs = [&](const DesktopProxyKey& k) {
        for (const auto& n : now)
            if (n.schema == k.schema && n.key == k.key) return n.value != k.value;
        return true;
    };
    const std::string tool = program_locate("gsettings");
    int result = 0;
    auto set = [&](const DesktopProxyKey& k) {
        int code = -1;
        // A failed launch or a nonzero exit marks the result -1, but the remaining keys are still
        // set. A missing tool makes every set fail this way.
        if (process_run_wait({tool, "set", k.schema, k.key, k.value}, &code) != 0 || code != 0)
            result = -1;
    };
    // The schema's "mode" key is held back and set after all others, so the mode changes only once
    // its other settings are back in place.
    const DesktopProxyKey* mode = nullptr;
    for (const auto& k : saved) {
        if (k.schema == DESKTOP_PROXY_SCHEMA && k.key == "mode")
            mode = &k;
        else if (differs(k))
            set(k);
    }
    if (mode != nullptr && differs(*mode)) set(*mode);
    return result;
}

}  // namespace platform
