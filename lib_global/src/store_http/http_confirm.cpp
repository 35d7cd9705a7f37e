// Confirming a stored file of unknown origin with samples from the origin.
#include "store_http/http_confirm.h"

#include <algorithm>
#include <string>
#include <vector>

#include "acl_msg.h"
#include "platform/file.h"
#include "platform/random.h"
#include "store/store_file.h"
#include "store/store_identity.h"
#include "store/store_stat.h"
#include "store_http/http_client.h"
#include "store_http/http_probe.h"

namespace {

uint64_t random_u64() {
    // Two 32-bit draws are joined into one 64-bit value, so the modulo in sample_matches can reach
    // offsets beyond 4 GiB.
    return (static_cast<uint64_t>(platform::random_u32()) << 32) | platform::random_u32();
}

// The stored bytes beyond the prefetched head: the whole finished file, or
// what the trailer of a partial one records.
bool stored_ranges(const char* path, bool finished, int64_t len, int64_t head,
                   std::vector<STORE_RANGE>& out) {
    out.clear();
    if (finished) {
        // A finished file whose size differs from the known length fails confirmation at once.
        if (platform::file_size(path) != len) return false;
        out.push_back(STORE_RANGE{0, len});
    } else if (!store_stat_read_ranges(path, len, out)) {
        return true;  // nothing restorable: only the head is compared
    }
    std::vector<STORE_RANGE> cut;
    for (const auto& r : out) {
        // Clips each range to [head, len). The head was already compared byte for byte. Example:
        // {0, 5000} with head 1024 and len 4000 becomes {1024, 4000}.
        int64_t b = std::max(r.begin, head), e = std::min(r.end, len);
        if (b < e) cut.push_back(STORE_RANGE{b, e});
    }
    out.swap(cut);
    return true;
}

// One sample at a random stored offset: the origin's bytes must equal the file's.
bool sample_matches(const HTTP_CLIENT* c, const char* path, const std::vector<STORE_RANGE>& ranges,
                    int64_t total) {
    // Picks a byte uniformly from the stored bytes, then walks the ranges to find it. Example:
    // ranges {1024, 2048} and {4096, 8192} give total 5120. A pick of 1500 skips the first range's
    // 1024 bytes and lands at offset 476 of the second.
    int64_t pick = static_cast<int64_t>(random_u64() % static_cast<uint64_t>(total));
    for (const auto& r : ranges) {
        int64_t n = r.end - r.begin;
        if (pick >= n) {
            pick -= n;
            continue;
        }
        int64_t len = std::min<int64_t>(HTTP_PROBE_LEN, n);
        // Moves the sample start back so all len bytes stay inside the range.
        int64_t from = std::min(r.begin + pick, r.end - len);
        std::string origin;
        // A failed probe counts as a mismatch, so an unreachable origin never confirms a file.
        if (http_probe_range(c->hdr_req, from, len, origin) != 0) return false;
        return store_identity_same_bytes(path, from, origin.data(), len) == 1;
    }
    return false;
}

bool confirm_file(HTTP_CLIENT* c, const char* path, bool finished) {
    STORE_CLIENT* sc = &c->client;
    // The prefetched head must equal the file's first bytes before any origin sample is taken.
    if (store_identity_same_bytes(path, 0, sc->data, sc->dlen) != 1) return false;
    std::vector<STORE_RANGE> ranges;
    if (!stored_ranges(path, finished, sc->content_length, sc->dlen, ranges)) return false;
    int64_t total = 0;
    for (const auto& r : ranges) total += r.end - r.begin;
    // With no stored bytes beyond the head, the head comparison alone decides.
    for (int i = 0; total > 0 && i < HTTP_CONFIRM_SAMPLES; i++)
        if (!sample_matches(c, path, ranges, total)) return false;
    return true;
}

}  // namespace

int http_confirm_stored(HTTP_CLIENT* client) {
    STORE_CLIENT* sc = &client->client;
    // Without an origin, prefetched data, a request or a positive length, nothing can be compared,
    // so the file is accepted (returns 1).
    if (sc->origin[0] == '\0' || sc->data == nullptr || client->hdr_req == nullptr ||
        sc->content_length <= 0)
        return 1;
    // A file already recorded for this origin is not probed again.
    if (store_identity_known(sc->path, sc->origin)) return 1;
    std::string part = std::string(sc->path) + STORE_PART_SUFFIX;
    const char* path = nullptr;
    bool finished = false;
    // A finished file is checked before the partial file. If neither is readable and writable
    // there is nothing to confirm.
    if (platform::file_access_rw(sc->path) == 0) {
        path = sc->path;
        finished = true;
    } else if (platform::file_access_rw(part.c_str()) == 0) {
        path = part.c_str();
    } else {
        return 1;
    }
    if (!confirm_file(client, path, finished)) {
        acl_msg_warn("%s(%d): file(%s) is not the resource of origin(%s), it is replaced", __func__,
                     __LINE__, path, sc->origin);
        // Returns 0 and sets fresh so the rejected file is replaced rather than served.
        sc->fresh = 1;
        return 0;
    }
    acl_msg_info("%s(%d): file(%s) confirmed by origin(%s)", __func__, __LINE__, path, sc->origin);
    // Records the match so later requests from this origin skip the probes.
    store_identity_record(sc->path, sc->origin);
    return 1;
}
