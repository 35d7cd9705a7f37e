/*
 * Keeps the client's list of shared files and its dealings with the P2P session, all held in
 * g_client. p2p_client_init reads the configuration, rebuilds the client state, loads the list
 * file into res_table, queues the disk-space and pipe jobs, and registers and logs in.
 * resource_add announces a file to the server, then lists and saves it; p2p_resource_remove and
 * resource_withdraw_path unlist and withdraw; _p2p_get_from_localrc serves data requests from
 * listed files. res_lock is recursive, so a function holding it can call another one that takes
 * it.
 */
#include "p2p_resource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acl_htable.h"
#include "acl_msg.h"
#include "acl_workq.h"
#include "localres_protocal.h"
#include "named_pipe.h"
#include "p2p_filter.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "resource_list_codec.h"
#include "withdraw_gate.h"

// State shared by every function here and by the disk-space job, which reads cache_path and
// max_space and writes the space fields.
P2P_CLIENT g_client;

#define res_debug acl_debug(ACL_DEBUG_RESOURCES, 2)

namespace {

constexpr int kListBuckets = 20;

// Given to acl_htable_free and acl_htable_delete so that records owned by the table are deleted
// with it.
void free_item(void* value) { delete static_cast<P2P_RESOURCE_ITEM*>(value); }

// Under res_lock.
WithdrawGate& withdraw_gate() {
    // A function-local static, so it exists at first use; _init_client replaces it with a fresh
    // gate on every start.
    static WithdrawGate gate;
    return gate;
}

// The pipe job: the reader runs for the life of the channel.
void pipe_job(int, ACL_WORKER_ATTR*) {
    if (g_client.pipe == nullptr) return;
    // Set before the call because the call blocks for the channel's whole life. A failing return
    // clears the flag so resource_add stops sending RDY; a return of 0, after the stop command,
    // leaves it set.
    g_client.pipe_ready = true;
    if (local_res_server_start(g_client.pipe) != 0) g_client.pipe_ready = false;
}

// Enters `item` under `key`. False when the key is listed already (the
// runtime warns "duplex key(%s) exist"); the item was not taken then.
bool list_enter(const char* key, P2P_RESOURCE_ITEM* item) {
    return acl_htable_enter(g_client.res_table, key, item) != nullptr;
}

// The two are simply concatenated, so app_dir must end with its own separator for the file to land
// inside it.
std::string list_path() { return g_client.app_dir + P2P_RESOURCE_LIST_FILE; }

// Appends one encoded record per listed item to the string in arg, in the table's walk order.
void encode_walk(ACL_HTABLE_INFO* info, void* arg) {
    resource_list_encode(*static_cast<const P2P_RESOURCE_ITEM*>(info->value),
                         static_cast<std::string*>(arg));
}

}  // namespace

int _init_client(const char* cache_path, std::uint32_t max_space_mb,
                 P2P_DATA_RECEIVED_FN on_data_received) {
    if (cache_path == nullptr)
        acl_msg_fatal("%s(%d): acl_mystrdup cache_path failed.", __func__, __LINE__);
    g_client.cache_path = cache_path;
    // A table left from an earlier start is freed with its records; p2p_client_init reloads the
    // list afterwards.
    if (g_client.res_table != nullptr) acl_htable_free(g_client.res_table, free_item);
    g_client.res_table = acl_htable_create(kListBuckets, 0);
    if (g_client.res_table == nullptr)
        acl_msg_fatal("%s(%d): create resource list hash table failed.", __func__, __LINE__);
    // The pipe is kept across restarts. A failed create is only logged, and pipe_job then does
    // nothing.
    if (g_client.pipe == nullptr) g_client.pipe = named_pipe_create();
    if (g_client.pipe == nullptr)
        acl_msg_error("%s(%d): create named pipe failed.", __func__, __LINE__);
    g_client.pipe_ready = false;
    g_client.client_id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        // Assigned under res_lock because _p2p_get_from_localrc uses the gate under that lock.
        withdraw_gate() = WithdrawGate();
    }
    // Example: 100 MB gives 104,857,600 bytes. Widening to 64 bits before the multiply keeps sizes
    // of 4,096 MB and above from wrapping.
    g_client.max_space = static_cast<std::uint64_t>(max_space_mb) * 1048576ULL;
    // Any value but 0 makes resource_add, _p2p_get_from_localrc and the server step of
    // p2p_resource_remove refuse, so nothing is served until login_state becomes 0.
    g_client.login_state = 255;
    g_client.closed = false;
    g_client.callbacks.on_data_request = _p2p_get_from_localrc;
    g_client.callbacks.on_data_received = on_data_received;
    return 0;
}

void p2p_client_apply_config(const P2P_CLIENT_CONFIG* conf, P2P_DATA_RECEIVED_FN on_data_received,
                             P2P_LOGIN_FN on_login) {
    const char* myname = "_read_config";  // the start-up step this is, for the log
    if (conf == nullptr) acl_msg_fatal("%s(%d): conf is null!", __func__, __LINE__);
    _init_client(conf->cache_path.c_str(), conf->max_space_mb, on_data_received);
    g_client.callbacks.on_login = on_login;
    g_client.app_dir = conf->app_dir;
    g_client.client_id = conf->client_id;
    g_client.space_left = conf->space_left;
    // A filter from an earlier start is freed before the new one is loaded from config_path.
    if (g_client.filter != nullptr) p2p_filter_free(g_client.filter);
    g_client.filter = p2p_filter_new();
    if (g_client.filter == nullptr)
        acl_msg_fatal("%s(%d): p2p_filter_new failed!", myname, __LINE__);
    p2p_filter_load(g_client.filter, conf->config_path.c_str());
}

int p2p_client_init(ACL_WORKQ* wq, P2P_DATA_RECEIVED_FN on_data_received,
                    const P2P_CLIENT_SERVICE* service) {
    acl_msg_error("%s(%d): p2p client init.", __func__, __LINE__);
    if (wq == nullptr) acl_msg_fatal("%s(%d): wq is null!", __func__, __LINE__);
    if (service == nullptr) acl_msg_fatal("%s(%d): service is null!", __func__, __LINE__);
    P2P_CLIENT_CONFIG conf;
    // A cache folder that could not be created is logged by the reader; the
    // service runs on with what it read.
    service->read_config(service->arg, &conf);
    // The order matters: the list is loaded before the pipe job starts, because a DEL from the
    // desktop program walks res_table. cache_path is also set before the disk-space job copies it.
    p2p_client_apply_config(&conf, on_data_received, service->on_login);
    resource_set_space_saver(service->save_space_left, service->arg);

    {
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        _load_resource_list();
    }
    acl_workq_add(wq, resource_disk_space_job, 0, nullptr);
    acl_workq_add(wq, pipe_job, 0, nullptr);

    // The result comes from registration alone; the list load's result is not part of it.
    return p2p_client_register(conf.session_ip.c_str(), conf.session_port);
}

int p2p_client_register(const char* ip, int port) {
    int ret = Init_Session(ip, port, &g_client.callbacks);
    if (ret != 0) {
        acl_msg_error("%s(%d): P2P Invoke Init_Session error! error id (%d)", __func__, __LINE__,
                      ret);
        return -1;
    }
    // login_state is not changed here; it stays as _init_client or apply_config left it.
    Session_Login(g_client.client_id);
    return 0;
}

void p2p_client_close(void) {
    {
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        // exchange makes close run once: a second call, from SPX or from anywhere else, returns at
        // once.
        if (g_client.closed.exchange(true)) return;
        g_client.cache_path.clear();
        if (g_client.res_table != nullptr) acl_htable_free(g_client.res_table, free_item);
        g_client.res_table = nullptr;
        if (g_client.filter != nullptr) p2p_filter_free(g_client.filter);
        g_client.filter = nullptr;
    }
    // The session's handlers take res_lock under the session lock: close the
    // session without holding it.
    Session_Close();
}

int resource_add(std::uint64_t id, const char* file_path, const char* caption, std::uint64_t size) {
    // Checked before the lock, so a refused add takes no lock and touches nothing.
    if (g_client.login_state != 0) {
        res_debug("%s(%d): p2p client did not login yet!", __func__, __LINE__);
        return -1;
    }
    if (file_path == nullptr || caption == nullptr)
        acl_msg_fatal("%s(%d): invalid file path or caption.", __func__, __LINE__);
    // res_list.dat holds 1 to 260 bytes of path: a record outside that would
    // make the file unreadable from it on.
    const std::size_t path_len = std::strlen(file_path);
    // The length is counted in bytes, not characters, and is checked before anything is sent to
    // the server.
    if (path_len == 0 || path_len > P2P_RESOURCE_PATH_MAX) {
        acl_msg_error("%s(%d): invalid file path size %d", __func__, __LINE__,
                      static_cast<int>(path_len));
        return -1;
    }
    const std::string key = resource_key(id);
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    if (g_client.closed) return -1;

    auto* item = new P2P_RESOURCE_ITEM;
    item->id = id;
    item->size = size;
    item->file_path = file_path;
    item->caption = caption;
    item->has_caption = true;

    res_debug("%s(%d): before add source to p2p server. Will invoke Session_ModifyRc!", __func__,
              __LINE__);
    // The server is told first, so a refusal leaves the local list and its file untouched.
    int ret = Session_ModifyRc(id, 1);
    if (ret != 0) {
        acl_msg_error("%s(%d): P2P Invoke can not add resource (%llu) to server! error id (%d)",
                      __func__, __LINE__, static_cast<unsigned long long>(id), ret);
        delete item;
        return -1;
    }
    res_debug("%s(%d): Session_ModifyRc success add resource (%llu) to server!", __func__, __LINE__,
              static_cast<unsigned long long>(id));

    // Copied because list_enter may refuse the item, which is then deleted, while the RDY notice
    // still names the path and caption just given.
    const std::string path = item->file_path;
    const std::string title = item->caption;
    if (!list_enter(key.c_str(), item)) delete item;  // the old record stays
    // The list file is rewritten even when the key was already listed. A save failure returns -1
    // after the server has already taken the id.
    if (_save_resource_list() != 0) {
        acl_msg_error("%s(%d): can not save resource list to local!", __func__, __LINE__);
        return -1;
    }
    // pipe_ready is set only while the pipe job is reading; see pipe_job.
    if (g_client.pipe_ready && g_client.pipe != nullptr) {
        acl_msg_info("%s(%d): resource is added. starting send RES_READY message.", __func__,
                     __LINE__);
        if (local_res_ready(g_client.pipe, path.c_str(), title.c_str()) != 0)
            acl_msg_warn("%s(%d): send res_ready message failed!", __func__, __LINE__);
    }
    return 0;
}

int p2p_resource_remove(std::uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    if (g_client.res_table == nullptr) return -1;
    const std::string key = resource_key(id);
    // acl_htable_delete returns 0 when it found and freed the record.
    const bool listed = acl_htable_delete(g_client.res_table, key.c_str(), free_item) == 0;
    if (!listed) {
        // Withdrawn at the server all the same: it may still name this
        // machine as a holder (a list lost since the id was announced).
        acl_msg_error("%s(%d): can not delete resource from local resource list!", __func__,
                      __LINE__);
    } else if (_save_resource_list() != 0) {
        acl_msg_error("%s(%d): can not save resource list to local!", __func__, __LINE__);
        return -1;
    }
    // When the client is not logged in, the local record is already gone and saved; only the
    // server step is skipped.
    if (g_client.login_state != 0) {
        acl_msg_error("%s(%d): p2p client did not login yet!", __func__, __LINE__);
        return -1;
    }
    int ret = Session_ModifyRc(id, 0);
    if (ret != 0) {
        acl_msg_error(
            "%s(%d): P2P Invoke can not delete resource (%llu) from server! error id (%d)",
            __func__, __LINE__, static_cast<unsigned long long>(id), ret);
        return -1;
    }
    // The result is -1 when nothing was listed, even if the server accepted the withdrawal.
    return listed ? 0 : -1;
}

namespace {

struct PathWalk {
    const char* path;
    std::uint64_t match = 0;
};

void match_path(ACL_HTABLE_INFO* info, void* arg) {
    auto* walk = static_cast<PathWalk*>(arg);
    const auto* item = static_cast<const P2P_RESOURCE_ITEM*>(info->value);
    // Each match overwrites the one before, so when several records share one path, the walk's
    // last visit wins.
    if (local_res_same_path(item->file_path, walk->path)) walk->match = item->id;
}

}  // namespace

std::uint64_t resource_withdraw_path(const char* path, void (*note)(std::uint64_t id)) {
    if (path == nullptr) acl_msg_fatal("%s(%d): path is null.", __func__, __LINE__);
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    if (g_client.res_table == nullptr) return 0;
    PathWalk walk{path};
    acl_htable_walk(g_client.res_table, match_path, &walk);
    if (walk.match == 0) return 0;  // an id of 0 names nothing
    // note runs under res_lock and before the removal, so its log line comes ahead of the
    // removal's own.
    if (note != nullptr) note(walk.match);
    // res_lock is recursive, so p2p_resource_remove can take it again here; its result is not
    // passed on.
    p2p_resource_remove(walk.match);
    return walk.match;
}

namespace {

// The record for `id` when its file still exists; the caller holds res_lock.
const P2P_RESOURCE_ITEM* find_resource(std::uint64_t id) {
    if (g_client.res_table == nullptr) return nullptr;
    const std::string key = resource_key(id);
    auto* item =
        static_cast<const P2P_RESOURCE_ITEM*>(acl_htable_find(g_client.res_table, key.c_str()));
    // A listed file that has gone from disk counts as not found, which makes _p2p_get_from_localrc
    // withdraw it.
    if (item == nullptr || platform::file_size(item->file_path.c_str()) < 0) return nullptr;
    return item;
}

}  // namespace

int _p2p_get_from_localrc(const P2P_DATA_REQUEST* req, char* buf, int size) {
    // 0 means no data was given, -1 marks a file error, and a positive count is the number of
    // bytes placed in buf.
    if (g_client.login_state != 0) return 0;
    const unsigned long long rid = static_cast<unsigned long long>(req->rid);
    res_debug("%s(%d): request rc id is %llu", __func__, __LINE__, rid);
    // The buffer is the limit: never read more than it holds.
    if (req->length == 0 || req->length > static_cast<std::uint64_t>(size)) return 0;
    // Held through the read, so a concurrent remove cannot free the record whose path is in use.
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    const P2P_RESOURCE_ITEM* item = find_resource(req->rid);
    if (item == nullptr) {
        res_debug("%s(%d): request rc id(%llu) not found from local. should remove from server.",
                  __func__, __LINE__, rid);
        // The gate decides, from the id and the monotonic time, whether this miss may trigger a
        // removal; the log line below is written either way.
        if (withdraw_gate().admit(req->rid, platform::monotonic_ms()))
            p2p_resource_remove(req->rid);
        acl_debug(ACL_DEBUG_P2P_WORKER, 2)(
            "%s(%d): request rc id(%llu) not found from local. removed from server.", __func__,
            __LINE__, rid);
        return 0;
    }
    res_debug("%s(%d): request rc id(%llu) has been found from local. file path is '%s'.", __func__,
              __LINE__, rid, item->file_path.c_str());
    std::FILE* fp = std::fopen(item->file_path.c_str(), "rb");
    if (fp == nullptr) {
        acl_msg_error("%s(%d): fopen file(%s) error(%s)", __func__, __LINE__,
                      item->file_path.c_str(), std::strerror(errno));
        return -1;
    }
    // A seek past the file's end can succeed and then fail the length check below.
    if (fseeko(fp, static_cast<off_t>(req->offset), SEEK_SET) != 0) {
        acl_msg_error("%s(%d): seek to resource file failed.", __func__, __LINE__);
        std::fclose(fp);
        return -1;
    }
    // Only a full read counts: a file shorter than offset plus length gives -1, not a partial
    // count.
    std::size_t n = std::fread(buf, 1, req->length, fp);
    std::fclose(fp);
    if (n != req->length) {
        acl_msg_error("%s(%d): read from resource failed.", __func__, __LINE__);
        return -1;
    }
    res_debug("%s(%d): request rc id(%llu) . file path is '%s'.", __func__, __LINE__, rid,
              item->file_path.c_str());
    // length is at most size, an int, so the cast cannot overflow.
    return static_cast<int>(n);
}

void resource_get_cache_path(char* buf, std::size_t size) {
    if (buf == nullptr) acl_msg_fatal("%s(%d): param cache_path is null.", __func__, __LINE__);
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    // size must leave room for the terminator: a 5-character cache path needs at least 6 bytes.
    if (size <= g_client.cache_path.size())
        acl_msg_fatal("%s(%d): param cache_path size is too small.", __func__, __LINE__);
    std::memcpy(buf, g_client.cache_path.c_str(), g_client.cache_path.size() + 1);
}

int resource_count(void) {
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    // Returns 0 after close, when the table is gone.
    return g_client.res_table != nullptr ? acl_htable_used(g_client.res_table) : 0;
}

bool resource_lookup(std::uint64_t id, P2P_RESOURCE_ITEM* out) {
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    if (g_client.res_table == nullptr) return false;
    auto* item = static_cast<const P2P_RESOURCE_ITEM*>(
        acl_htable_find(g_client.res_table, resource_key(id).c_str()));
    if (item == nullptr) return false;
    *out = *item;
    return true;
}

int _load_resource_list(void) {
    // Callers hold res_lock for the whole load.
    const std::string path = list_path();
    std::string bytes;
    // A missing or unreadable file returns -1 with nothing added.
    if (platform::file_read_all(path.c_str(), bytes) != 0) {
        acl_msg_error("%s(%d): fopen file(%s) error(%s)", __func__, __LINE__, path.c_str(),
                      std::strerror(errno));
        return -1;
    }
    int ret = 0;
    std::size_t pos = 0;
    for (;;) {
        auto* item = new P2P_RESOURCE_ITEM;
        std::size_t path_len = 0;
        // Each call moves pos over one record and reports what it found; path_len gives the length
        // read, for the log below.
        const ResourceListRead got = resource_list_decode(bytes, &pos, item, &path_len);
        if (got == ResourceListRead::record) {
            // Listed under the id as every lookup and the saver print it, not
            // under the text as read: "1a" and "01A" are the id 0x1A.
            if (!list_enter(resource_key(item->id).c_str(), item))
                delete item;  // the first record stays
            continue;
        }
        // Every outcome other than a record lands here with the item unused.
        delete item;
        switch (got) {
            case ResourceListRead::record:
            case ResourceListRead::end:
                return ret;  // the end of the file, or of its last whole record
            case ResourceListRead::bad_id:
                acl_msg_error(
                    "%s(%d): read a invalid resource id from resources file, record skipped.",
                    __func__, __LINE__);
                // The -1 is remembered while loading goes on; records before and after the bad id
                // stay listed.
                ret = -1;
                continue;  // the record's length is sound, so the ones after it still load
            case ResourceListRead::short_size:
                acl_msg_error("%s(%d): read resource file size from resources file failed.",
                              __func__, __LINE__);
                // Once a length is short or unsound, pos cannot be trusted, so loading stops here;
                // records read before stay listed.
                return -1;
            case ResourceListRead::short_path_len:
                acl_msg_error("%s(%d): read resource file path size from resources file failed.",
                              __func__, __LINE__);
                return -1;
            case ResourceListRead::bad_path_len:
            case ResourceListRead::short_path:
            case ResourceListRead::empty_path:
                acl_msg_error("%s(%d): read a invalid resource file path size. path size is %d",
                              __func__, __LINE__,
                              got == ResourceListRead::empty_path ? 0 : static_cast<int>(path_len));
                return -1;
        }
    }
}

int _save_resource_list(void) {
    const std::string path = list_path();
    std::string bytes;
    // Needs res_table set and res_lock held by the caller, so the bytes match the table as it is.
    acl_htable_walk(g_client.res_table, encode_walk, &bytes);
    // The whole file is replaced by the current table; an empty table writes an empty file.
    if (platform::file_replace(path.c_str(), bytes) != 0) {
        acl_msg_error("%s(%d): write resource list(%s) error(%s)", __func__, __LINE__, path.c_str(),
                      std::strerror(errno));
        return -1;
    }
    return 0;
}
