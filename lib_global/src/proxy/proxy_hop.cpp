// Hop-by-hop fields: they describe one connection and never travel on.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "http_hdr.h"
#include "proxy_entry.h"

namespace {

constexpr std::string_view hop_fields[] = {
    "Keep-Alive", "TE", "Upgrade", "Proxy-Authorization", "Proxy-Connection", "Connection",
};

// Fields that Connection may not take away: without them the next reader
// would find another end of the message, or another server.
constexpr std::string_view kept_fields[] = {"Content-Length", "Transfer-Encoding", "Host"};

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::vector<std::string> connection_options(const HTTP_HDR* hdr) {
    std::vector<std::string> names;
    for (size_t i = 1; i < hdr->entries.size(); i++) {
        const HTTP_HDR_ENTRY& e = *hdr->entries[i];
        if (iequal(e.name, "Connection")) http_hdr_list_members(e.value, names);
    }
    return names;
}

}  // namespace

void aproxy_drop_hop_fields(HTTP_HDR* hdr) {
    std::vector<std::string> dropped;
    for (const std::string& name : connection_options(hdr)) {
        bool kept = false;
        for (std::string_view k : kept_fields) kept = kept || iequal(name, k);
        if (!kept) dropped.push_back(name);
    }
    // One walk over the entries: every request and response passes here.
    http_hdr_entry_delete_if(hdr, [&dropped](const HTTP_HDR_ENTRY& e) {
        for (std::string_view name : hop_fields)
            if (iequal(e.name, name)) return true;
        for (const std::string& name : dropped)
            if (iequal(e.name, name)) return true;
        return false;
    });
}
