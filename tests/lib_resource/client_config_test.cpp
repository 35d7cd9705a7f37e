// Start-up's settings reach the resource module as one value record, applied
// in the order start-up always took: the client, the login handler, the
// program folder, the figures read from the registry, the filter.
#include <filesystem>

#include "p2p_filter.h"
#include "resource_fixture.h"

using resource_test::record_bytes;

namespace {

// The handlers do nothing; only their addresses are compared after applying.
void login_handler(std::uint16_t, std::uint32_t) {}

std::int64_t data_handler(const char*, const P2P_DATA_DELIVERY*) { return 0; }

class ClientConfig : public resource_test::ResourceFixture {
  protected:
    // Every field gets a distinct, non-default value so each one can be told apart after applying;
    // app_dir is a subfolder rather than the fixture's folder.
    P2P_CLIENT_CONFIG record() {
        P2P_CLIENT_CONFIG conf;
        conf.cache_path = cache();
        // 3 MB is expected back as 3 * 1048576 = 3145728 bytes.
        conf.max_space_mb = 3;
        conf.client_id = 4242;
        conf.space_left = 777;
        conf.app_dir = dir_.folder() + "program/";
        conf.config_path = dir_.file("settings.ini");
        conf.session_ip = "127.0.0.1";
        conf.session_port = 7000;
        return conf;
    }
};

TEST_F(ClientConfig, EveryValueOfTheRecordIsApplied) {
    P2P_CLIENT_CONFIG conf = record();
    // The program folder must exist before the list file can be written into it.
    std::filesystem::create_directories(conf.app_dir);
    // One record: key "1A", size 100, path "/c/a.flv".
    tarvo_test::write_file(conf.app_dir + P2P_RESOURCE_LIST_FILE,
                           record_bytes("1A", 100, "/c/a.flv"));
    tarvo_test::write_file(conf.config_path,
                           "[p2p]\nfile_regular=a;b\ntype_regular=c\n"
                           "exclude=d\n");

    p2p_client_apply_config(&conf, data_handler, login_handler);

    char buf[1024];
    resource_get_cache_path(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), cache());
    EXPECT_EQ(g_client.max_space, 3u * 1048576u);
    EXPECT_EQ(g_client.client_id.load(), 4242u);
    EXPECT_EQ(g_client.space_left.load(), 777u);
    // Applying leaves the login state at 255.
    EXPECT_EQ(g_client.login_state.load(), 255);
    // The data request hook is always _p2p_get_from_localrc; only the received-data and login
    // hooks come from the arguments.
    EXPECT_EQ(g_client.callbacks.on_data_request, &_p2p_get_from_localrc);
    EXPECT_EQ(g_client.callbacks.on_data_received, &data_handler);
    EXPECT_EQ(g_client.callbacks.on_login, &login_handler);
    ASSERT_NE(g_client.filter, nullptr);
    ASSERT_NE(g_client.filter->file_patterns, nullptr);
    EXPECT_EQ(*g_client.filter->file_patterns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*g_client.filter->type_patterns, (std::vector<std::string>{"c"}));

    // The list lives in the record's program folder.
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    // The list is loaded under res_lock; a result of 0 with a count of 1 shows it was read from
    // the record's program folder.
    EXPECT_EQ(_load_resource_list(), 0);
    EXPECT_EQ(resource_count(), 1);
}

TEST_F(ClientConfig, ApplyingAgainStartsAFreshListAndFilter) {
    P2P_CLIENT_CONFIG conf = record();
    tarvo_test::write_file(conf.config_path, "[p2p]\nfile_regular=a\ntype_regular=c\nexclude=d\n");
    p2p_client_apply_config(&conf, nullptr, login_handler);
    tarvo_test::write_file(conf.config_path, "[p2p]\nfile_regular=z\ntype_regular=c\nexclude=d\n");
    // A client id of 0 is still applied over the earlier 4242.
    conf.client_id = 0;
    p2p_client_apply_config(&conf, nullptr, login_handler);
    EXPECT_EQ(*g_client.filter->file_patterns, (std::vector<std::string>{"z"}));
    EXPECT_EQ(g_client.client_id.load(), 0u);
    // Here the record's program folder holds no list file, so after reapplying the count is 0.
    EXPECT_EQ(resource_count(), 0);
}

}  // namespace
