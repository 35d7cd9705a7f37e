/*
 * Keeps the browser's proxy setting in the current user's registry hive and mirrors it into the
 * desktop's proxy setting through the gsettings tool. browser_proxy_apply writes the main key,
 * then one key for each connection entry named by a value of the phonebook key, then the desktop
 * setting. A failed step marks the result but the later steps still run. Each registry value write
 * is its own locked read-change-write of the file.
 */
#include "platform/browser_proxy.h"

#include "platform/process.h"
#include "platform/registry.h"

#include <cerrno>

namespace platform {

int browser_proxy_read(BrowserProxyStored& out) {
    // Clearing first means a value that is missing or of another type keeps its default. Only a
    // missing key gives -1.
    out = {};
    RegKey key;
    if (RegKey::open(RegRoot::current_user, BROWSER_PROXY_KEY, key) != 0) return -1;
    RegValue v;
    if (key.query("ProxyEnable", v) == 0 && v.type == RegType::dword) out.enable = v.dword;
    if (key.query("ProxyServer", v) == 0 && v.type == RegType::string) out.server = v.text;
    if (key.query("ProxyOverride", v) == 0 && v.type == RegType::string) out.bypass = v.text;
    return 0;
}

int browser_proxy_entries(std::vector<std::string>& out) {
    out.clear();
    RegKey book;
    // A missing phonebook key (ENOENT) means no entries, not a failure.
    if (RegKey::open(RegRoot::current_user, BROWSER_PHONEBOOK_KEY, book) != 0)
        return errno == ENOENT ? 0 : -1;
    std::vector<std::string> names;
    if (book.value_names(names) != 0) return errno == ENOENT ? 0 : -1;
    for (auto& n : names) {
        // At most BROWSER_PROXY_MAX_ENTRIES names are kept, in file order. The empty name (the
        // key's default value) is skipped.
        if (static_cast<int>(out.size()) >= BROWSER_PROXY_MAX_ENTRIES) break;
        if (!n.empty()) out.push_back(n);
    }
    return 0;
}

int browser_proxy_write(const char* entry, const BrowserProxyOptions& opts) {
    std::string path = BROWSER_PROXY_KEY;
    // A null or empty entry writes the main key. A named entry writes a key below its connections
    // subkey: "a\b" becomes the key name "a_b".
    if (entry != nullptr && entry[0] != '\0') {
        // An entry name is one key name: a separator in it must not open
        // another path.
        std::string name = entry;
        for (char& c : name) {
            if (c == '\\' || c == '/') c = '_';
        }
        path += std::string("\\") + BROWSER_PROXY_CONNECTIONS + "\\" + name;
    }
    RegKey key;
    if (RegKey::create(RegRoot::current_user, path, key) != 0) return -1;
    if (key.set_dword("ProxyEnable", opts.enabled ? 1u : 0u) != 0) return -1;
    if (key.set_string("ProxyServer", opts.server) != 0) return -1;
    // Without a bypass the stored ProxyOverride is left as it is.
    if (opts.bypass && key.set_string("ProxyOverride", *opts.bypass) != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// The desktop setting, through the gsettings tool.

static std::string gvariant_string(const std::string& s) {
    // Builds a GVariant quoted string, so it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Windows writes a bypass list as entries split by ';' (blanks allowed).
static std::string gvariant_string_list(const std::string& list) {
    // " localhost; *.lan ;" gives ['localhost', '*.lan']. An empty list is typed "@as []" because
    // a bare [] carries no element type.
    std::vector<std::string> items;
    std::string cur;
    auto flush = [&]() {
        std::size_t b = cur.find_first_not_of(" \t");
        std::size_t e = cur.find_last_not_of(" \t");
        if (b != std::string::npos) items.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : list) {
        if (c == ';')
            flush();
        else
            cur += c;
    }
    flush();
    if (items.empty()) return "@as []";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i) out += ", ";
        out += gvariant_string(items[i]);
    }
    return out + "]";
}

static int gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    // The tool's exit code, or -1 when it could not be run.
    if (process_run_wait(argv, &code) != 0) return -1;
    return code;
}

int desktop_proxy_write(const BrowserProxyOptions& opts) {
    // 1 means the desktop setting was left alone: there is no gsettings, or list-keys does not
    // know the schema. A saved desktop setting is restored in place of the options.
    if (program_locate("gsettings").empty()) return 1;
    if (opts.desktop_saved != nullptr && !opts.desktop_saved->empty())
        return desktop_proxy_restore(*opts.desktop_saved);
    const std::string schema = DESKTOP_PROXY_SCHEMA;
    if (gsettings({"list-keys", schema}) != 0) return 1;

    // Every set runs even after one fails; failed only decides the result.
    int failed = 0;
    auto set = [&](const std::string& s, const char* key, const std::string& value) {
        if (gsettings({"set", s, key, value}) != 0) failed = 1;
    };
    if (!opts.enabled) {
        set(schema, "mode", "'none'");
        return failed ? -1 : 0;
    }
    // Host and port first, so that a browser reading "manual" finds them.
    for (const char* scheme : {".http", ".https"}) {
        set(schema + scheme, "host", gvariant_string(opts.host));
        set(schema + scheme, "port",
            std::to_string(opts.port > 0 && opts.port < 65536 ? opts.port : 0));
    }
    if (opts.bypass) set(schema, "ignore-hosts", gvariant_string_list(*opts.bypass));
    set(schema, "mode", "'manual'");
    return failed ? -1 : 0;
}

int browser_proxy_apply(const BrowserProxyOptions& opts) {
    int result = 0;
    if (browser_proxy_write(nullptr, opts) != 0) result = -1;
    std::vector<std::string> entries;
    if (browser_proxy_entries(entries) != 0) result = -1;
    for (auto& e : entries) {
        if (browser_proxy_write(e.c_str(), opts) != 0) result = -1;
    }
    // Only a negative result counts as failure; 1 (desktop untouched) does not.
    if (desktop_proxy_write(opts) < 0) result = -1;
    return result;
}

}  // namespace platform
