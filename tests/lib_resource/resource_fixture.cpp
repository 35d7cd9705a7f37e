/*
 * Provides the resource tests' shared pieces: list-file records built and parsed in a layout of a
 * 16-byte key, a 4-byte size, a 2-byte path length and the path, plus a fixture around the global
 * client. SetUp points the registry and runtime folder at the test's temp folder and then starts
 * the client on the cache folder, so the settings land there before any test code runs. TearDown
 * runs in the opposite direction: it closes the session, frees the resource table and filter under
 * the resource lock and resets the flags and hooks that SetUp or the tests changed.
 */
#include "resource_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "acl_htable.h"
#include "named_pipe.h"
#include "p2p_filter.h"

namespace resource_test {

// A longer key is cut to 16 bytes and a shorter one is padded with NULs; size and path length are
// written low byte first. A negative path_len writes the real length, and any other value is
// written as given even when it disagrees with the path. Example: ("1A", 100, "/c/a.flv") gives
// "1A", 14 NULs, 64 00 00 00, 08 00 and then the 8 path bytes, 30 bytes in all.
std::string record_bytes(const std::string& key, std::uint32_t size, const std::string& path,
                         int path_len) {
    std::string out = key;
    out.resize(16, '\0');
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(size >> (8 * i)));
    std::uint32_t n = path_len < 0 ? static_cast<std::uint32_t>(path.size())
                                   : static_cast<std::uint32_t>(path_len);
    // Only the low 16 bits of n are kept, so a length above 65535 wraps.
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    return out + path;
}

// Records before a bad one are kept and returned. ok turns false on a tail shorter than the
// 22-byte head, or on a path length of 0, above 260 or past the end of the file.
std::vector<Record> read_list_file(const std::string& path, bool* ok) {
    const std::string bytes = tarvo_test::read_file(path);
    std::vector<Record> out;
    std::size_t pos = 0;
    *ok = true;
    // The bytes are read from the highest index down and shifted in, so the value is
    // little-endian; for example, 64 00 00 00 gives 100.
    auto u = [&](std::size_t at, int width) {
        std::uint32_t v = 0;
        for (int i = width - 1; i >= 0; i--)
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 22) {
            *ok = false;
            break;
        }
        Record r;
        r.key = bytes.substr(pos, 16);
        // The key ends at its first NUL, which undoes record_bytes' padding.
        r.key.resize(r.key.find('\0') == std::string::npos ? 16 : r.key.find('\0'));
        r.size = u(pos + 16, 4);
        std::uint32_t n = u(pos + 20, 2);
        if (n == 0 || n > 260 || bytes.size() - pos - 22 < n) {
            *ok = false;
            break;
        }
        r.path = bytes.substr(pos + 22, n);
        out.push_back(r);
        pos += 22 + n;
    }
    return out;
}

// Both variables are set before _init_client, so the client started below already sees the temp
// paths.
void ResourceFixture::SetUp() {
    ::setenv("TARVO_REGISTRY", dir_.file("registry.reg").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.str().c_str(), 1);
    std::filesystem::create_directories(cache());
    _init_client(cache().c_str(), 1000, nullptr);
    g_client.app_dir = dir_.folder();
    // A walk pause of 0 keeps the tests from waiting; TearDown puts it back to 1000.
    resource_set_walk_pause_ms(0);
}

void ResourceFixture::TearDown() {
    Session_Close();
    // The table is freed under res_lock, and each value is deleted as a P2P_RESOURCE_ITEM.
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    if (g_client.res_table != nullptr) {
        acl_htable_free(g_client.res_table,
                        [](void* v) { delete static_cast<P2P_RESOURCE_ITEM*>(v); });
        g_client.res_table = nullptr;
    }
    // The filter is freed and nulled so the next test's apply starts without one.
    if (g_client.filter != nullptr) p2p_filter_free(g_client.filter);
    g_client.filter = nullptr;
    g_client.login_state = 255;
    g_client.pipe_ready = false;
    resource_set_space_saver(nullptr, nullptr);
    resource_set_walk_pause_ms(1000);
}

std::string ResourceFixture::cache_file(const std::string& name, std::size_t n,
                                        std::uint32_t seed) {
    std::string path = cache() + name;
    tarvo_test::write_file(path, tarvo_test::pattern_bytes(n, seed));
    return path;
}

}  // namespace resource_test
