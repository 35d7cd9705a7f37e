/*
 * Decides whether a download is to be shared over P2P by matching its URL and content type against
 * pattern lists read from the "p2p" section of a profile file. p2p_filter_load stores one list per
 * key, each split on ";". p2p_filter_check tries the URL list first and tries the content-type
 * list only when the URL does not match. Each check builds a fresh URL filter from its list and
 * frees it afterwards.
 */
#include "p2p_filter.h"

#include "acl_msg.h"
#include "down_url_filter.h"
#include "platform/profile.h"
#include "platform/self.h"

namespace {

constexpr std::size_t kValueBuf = 1025;  // 1,024 characters and the terminator

// `myname` is the test that asks, for the log.
int _check_is_p2p(const std::vector<std::string>* patterns, const char* subject,
                  const char* myname) {
    // A missing list gives no match rather than an error.
    if (patterns == nullptr) return 0;
    ACL_URL_FILTER* uf = acl_url_filter_new(patterns);
    if (uf == nullptr) {
        acl_msg_error("%s, %s(%d): create url filter error.", __FILE__, myname, __LINE__);
        return 0;
    }
    // The result passes on unchanged; p2p_filter_check reads 1 as a match and a negative value as
    // an error.
    int ret = acl_url_filter_check(uf, subject);
    acl_url_filter_free(uf);
    return ret;
}

int _check_is_p2p_url(P2P_FILTER* pf, const char* url) {
    if (url == nullptr || *url == '\0')
        acl_msg_fatal("%s, %s(%d): invalid params.", __FILE__, __func__, __LINE__);
    return _check_is_p2p(pf->file_patterns.get(), url, __func__);
}

int _check_is_p2p_contenttype(P2P_FILTER* pf, const char* type) {
    if (type == nullptr) acl_msg_fatal("%s, %s(%d): invalid params.", __FILE__, __func__, __LINE__);
    // An empty content type cannot match and is not an error, unlike an empty URL, which ends the
    // process.
    if (*type == '\0') return 0;
    return _check_is_p2p(pf->type_patterns.get(), type, __func__);
}

}  // namespace

std::vector<std::string> p2p_filter_split(const std::string& value) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t end = value.find(';', pos);
        if (end == std::string::npos) end = value.size();
        // Empty pieces are dropped: "a;;b;" gives {"a", "b"}, and "" gives an empty list.
        if (end > pos) out.push_back(value.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

P2P_FILTER* p2p_filter_new(void) { return new P2P_FILTER; }

int p2p_filter_load(P2P_FILTER* pf, const char* fpath) {
    if (pf == nullptr) acl_msg_fatal("%s, %s(%d): pf is null.", __FILE__, __func__, __LINE__);
    if (fpath == nullptr) acl_msg_fatal("%s, %s(%d): fpath is null.", __FILE__, __func__, __LINE__);
    struct Key {
        const char* name;
        const char* def;
        std::unique_ptr<std::vector<std::string>>* field;
    };
    const Key keys[] = {
        {"file_regular", ".+\\.flv$", &pf->file_patterns},
        {"type_regular", "video/*flv$", &pf->type_patterns},
        {"exclude", "", &pf->exclude_patterns},
    };
    // Keys load in table order, and an absent key reads as its default. A later key's failure
    // leaves the lists stored before it in place.
    for (const Key& k : keys) {
        char buf[kValueBuf] = "";
        std::size_t n =
            platform::profile_read_string("p2p", k.name, k.def, buf, sizeof(buf), fpath);
        // An empty read ends the load. With the usual configuration that is
        // the `exclude` key, which is absent and empty by default: the file
        // exists, and the reason logged is the profile reader's ENOENT for
        // the missing key ("No such file or directory"). Both lists are
        // stored by then.
        if (n == 0) {
            acl_msg_error("%s, %s(%d): read ini file (%s) error(%s)", __FILE__, __func__, __LINE__,
                          fpath, platform::last_error_text().c_str());
            return -1;
        }
        *k.field =
            std::make_unique<std::vector<std::string>>(p2p_filter_split(std::string(buf, n)));
    }
    return 0;
}

int p2p_filter_check(P2P_FILTER* pf, const char* url, const char* content_type) {
    if (pf == nullptr) acl_msg_fatal("%s, %s(%d): pf is null.", __FILE__, __func__, __LINE__);
    int ret = 0;
    if (pf->file_patterns != nullptr) {
        ret = _check_is_p2p_url(pf, url);
        if (ret < 0) {
            acl_msg_error("%s, %s(%d): _check_is_exclude error.", __FILE__, __func__, __LINE__);
            return -1;
        }
        // A URL match settles the check; the content type is not consulted.
        if (ret == 1) return 1;
    }
    // With neither list loaded the result is 0.
    if (pf->type_patterns != nullptr) ret = _check_is_p2p_contenttype(pf, content_type);
    if (ret < 0) {
        acl_msg_error("%s, %s(%d): _check_is_p2p_contenttype error.", __FILE__, __func__, __LINE__);
        return -1;
    }
    return ret;
}

void p2p_filter_free(P2P_FILTER* pf) {
    if (pf == nullptr) acl_msg_fatal("%s, %s(%d): pf is null.", __FILE__, __func__, __LINE__);
    delete pf;
}
