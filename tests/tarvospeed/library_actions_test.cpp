// What the main window asks of the core: renaming, tagging and deleting
// videos, copying them out, the hover panel's thumbnail, the ".part" clean-up,
// the number format of the status bar, and the maker's upload tool and
// updater.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_lock.h"
#include "platform/message_endpoint.h"
#include "platform/registry.h"
#include "speed/config_store.h"
#include "speed/copy_job.h"
#include "speed/maker_services.h"
#include "speed/speed_core.h"
#include "speed/text_util.h"
#include "speed_fixture.h"

namespace fs = std::filesystem;

namespace {

using tarvo_test::read_file;
using tarvo_test::wait_until;
using tarvo_test::write_file;
using tarvospeed::TSpeedCore;

// Each case shows the rule being tested: the copy name is the first two blank-separated pieces of
// the title, joined by "-". Leading and trailing blanks are dropped first, so "  padded title here
// " gives "padded-title". A one-word title stays as it is, and an empty title gives an empty name.
TEST(CopyName, FromTitle) {
    const struct {
        const char* title;
        const char* name;
    } cases[] = {
        {"three word title", "three-word"},
        {"  padded title here ", "padded-title"},
        {"single", "single"},
        {"two words", "two-words"},
        {"double  blank", "double-"},  // the text up to the next blank is empty
        {"中文 标题 更多", "中文-标题"},
        {"a/b c\\d e", "a_b-c_d"},  // one name, not a path
        {"", ""},
    };
    // The title is streamed after each check so a failure shows which case broke.
    for (const auto& c : cases)
        EXPECT_EQ(tarvospeed::CopyNameFromTitle(c.title), c.name) << c.title;
}

// The cases cover thousands grouping with commas, padding to the given number of decimals, and
// rounding of exact halves away from zero. For example, 2.5 becomes "3" and -1234.5 becomes
// "-1,235". A negative value that rounds to zero loses its sign: -0.001 at two decimals is "0.00".
// Rounding can also add a group, as 999.999 gives "1,000.00".
TEST(NumberFormat, GroupsThousandsAndRoundsHalvesAway) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0, 2, "0.00"},
        {1.5, 2, "1.50"},
        {999.999, 2, "1,000.00"},
        {1234567.891, 2, "1,234,567.89"},
        {2.5, 0, "3"},
        {3.5, 0, "4"},
        {123456, 0, "123,456"},
        {-1234.5, 0, "-1,235"},
        {-0.001, 2, "0.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvospeed::format_number(c.value, c.decimals), c.text) << c.value;
}

// A core over a cache with two videos, "a.flv" a library entry in tag 1 with
// a thumbnail, "b.flv" a plain cache file.
class Library : public ::testing::Test {
  protected:
    // The files are written before the core is made, because Create reads "videos.xml" and
    // "specials.xml" from the settings folder.
    void SetUp() override {
        cache = env.make_cache();
        // Every path below is the cache string plus a bare name, such as "bmp" or "a.flv". This
        // only works if the cache string is non-empty and ends with a separator.
        ASSERT_FALSE(cache.empty());
        fs::create_directories(cache + "bmp");
        write_file(cache + "a.flv", "FLV a");
        write_file(cache + "b.flv", "FLV bb");
        write_file(cache + "bmp/a.bmp", "BM");
        // The library file lists only "a.flv", so "b.flv" starts with no entry and entry("b.flv")
        // is null.
        write_file(env.dir.file("videos.xml"),
                   speed_test::one_video_xml(cache + "a.flv", "A video", cache + "bmp/a.bmp"));
        write_file(env.dir.file("specials.xml"), speed_test::two_tags_xml("one", "two"));
        core = std::make_unique<TSpeedCore>(env.dir.folder());
        // A zero return from Create is what every test here builds on, so a failed start stops the
        // test.
        ASSERT_EQ(core->Create(), 0);
    }
    // Returns null for a cache file that has no library entry; several tests use this to check
    // whether an entry was made or dropped.
    tarvospeed::TVideoItem* entry(const std::string& name) {
        return core->Manager->Videos.FindByPath(cache + name);
    }
    std::string saved() { return read_file(env.dir.file("videos.xml")); }
    // Tags are looked up by index, and the two tags written in SetUp are reached as 1 and 2. The
    // result is dereferenced without a check.
    const tarvospeed::TVideoCategory& tag(int index) {
        return *core->Manager->Categories.FindByIndex(index);
    }

    speed_test::SpeedEnv env;
    std::string cache;
    std::unique_ptr<TSpeedCore> core;
};

TEST_F(Library, RenameGivesAPlainFileItsEntryAndKeepsEmptyNamesOut) {
    // A name that is only blanks is refused with null, and the entry keeps its old title. Accepted
    // names are trimmed, as the second call shows.
    EXPECT_EQ(core->RenameVideo(cache + "a.flv", "   "), nullptr);
    EXPECT_EQ(entry("a.flv")->Title, "A video");
    ASSERT_NE(core->RenameVideo(cache + "a.flv", "  新名字 "), nullptr);
    EXPECT_EQ(entry("a.flv")->Title, "新名字");

    // Renaming a plain cache file makes a new entry, and its Size is read from disk: "FLV bb" is 6
    // bytes.
    tarvospeed::TVideoItem* b = core->RenameVideo(cache + "b.flv", "b video");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Title, "b video");
    EXPECT_EQ(b->Size, 6);
    EXPECT_EQ(core->RenameVideo(cache + "gone.flv", "x"), nullptr) << "no file, no entry";
    // Reloading "videos.xml" into a separate list shows the new entry was saved, appended after
    // "a.flv" at index 1.
    tarvospeed::TVideoItemList back;
    back.LoadFromXml(core->VideosFile());
    ASSERT_EQ(back.Count(), 2u);
    EXPECT_EQ(back.Item(1).Title, "b video");
}

TEST_F(Library, TaggingAPlainFileMakesItsEntryOnce) {
    // The repeat call adds nothing. "b.flv" gets one entry in tag 2, and "a.flv", already in tag
    // 1, ends with {1, 2}.
    core->AddToTag({{cache + "b.flv", "未命名"}, {cache + "a.flv", "A video"}}, tag(2));
    core->AddToTag({{cache + "b.flv", "未命名"}}, tag(2));
    ASSERT_NE(entry("b.flv"), nullptr);
    EXPECT_EQ(entry("b.flv")->Title, "未命名");
    EXPECT_EQ(entry("b.flv")->Specials, std::vector<int>{2});
    EXPECT_EQ(entry("a.flv")->Specials, (std::vector<int>{1, 2}));
    EXPECT_NE(saved().find("b.flv"), std::string::npos);
}

TEST_F(Library, RemovingFromATagKeepsOrDeletesTheFiles) {
    // The last argument says whether to delete the files. With false, only the tag goes, and with
    // no tags left the saved entry has no <specials> element.
    core->RemoveFromTag({cache + "a.flv"}, tag(1), false);
    EXPECT_TRUE(entry("a.flv")->Specials.empty());
    EXPECT_TRUE(fs::exists(cache + "a.flv"));
    EXPECT_EQ(saved().find("<specials>"), std::string::npos);

    core->AddToTag({{cache + "a.flv", "A video"}}, tag(1));
    // With true, the video and its thumbnail are deleted. The entry is kept in memory, with
    // GrabPath cleared so it no longer points at the removed image.
    core->RemoveFromTag({cache + "a.flv"}, tag(1), true);
    EXPECT_FALSE(fs::exists(cache + "a.flv"));
    EXPECT_FALSE(fs::exists(cache + "bmp/a.bmp")) << "the thumbnail goes with it";
    ASSERT_NE(entry("a.flv"), nullptr) << "the entry stays until the next start";
    EXPECT_TRUE(entry("a.flv")->GrabPath.empty());
}

TEST_F(Library, DeleteFromDiskTakesTheThumbnailAndTheEntry) {
    // The return counts the files actually removed. "gone.flv" does not exist, so three paths give
    // 2. Unlike removing from a tag, the entry is dropped and no longer saved.
    EXPECT_EQ(core->DeleteFromDisk({cache + "a.flv", cache + "b.flv", cache + "gone.flv"}), 2);
    EXPECT_FALSE(fs::exists(cache + "a.flv"));
    EXPECT_FALSE(fs::exists(cache + "b.flv"));
    EXPECT_FALSE(fs::exists(cache + "bmp/a.bmp"));
    EXPECT_EQ(entry("a.flv"), nullptr);
    EXPECT_EQ(saved().find("a.flv"), std::string::npos);
}

// The video editor changes an entry in place, or makes one for a plain cache
// file; either way the library keeps the change and "videos.xml" has it.
TEST_F(Library, CommitEditKeepsTheEditorsChangesAndSavesThem) {
    entry("a.flv")->Title = "edited in place";
    // With no new item, CommitEdit keeps the entry as the editor left it, saves, and returns that
    // same entry.
    EXPECT_EQ(core->CommitEdit(cache + "a.flv", nullptr), entry("a.flv"));
    EXPECT_NE(saved().find("edited in place"), std::string::npos);

    auto made = [&](const char* title) {
        auto item = std::make_unique<tarvospeed::TVideoItem>();
        item->Title = title;
        item->Path = cache + "b.flv";
        // ReadFileData fills Size from the file, so the new item carries 6 for "b.flv".
        EXPECT_TRUE(item->ReadFileData());
        return item;
    };
    tarvospeed::TVideoItem* b = core->CommitEdit(cache + "b.flv", made("b from the editor"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, entry("b.flv"));
    EXPECT_EQ(b->Title, "b from the editor");
    EXPECT_EQ(b->Size, 6);
    EXPECT_NE(saved().find("b from the editor"), std::string::npos);
    // An entry of that file that joined the library while the editor was
    // open keeps its place; the editor's copy goes.
    EXPECT_EQ(core->CommitEdit(cache + "b.flv", made("second copy")), b);
    EXPECT_EQ(core->Manager->Videos.Count(), 2u);
    EXPECT_EQ(saved().find("second copy"), std::string::npos);
}

TEST_F(Library, CommitEditThatCannotBeSavedKeepsTheEntry) {
    // "videos.xml" is replaced by a folder so the save fails. The failure is reported through the
    // callback, but the new entry still joins the library in memory.
    std::vector<std::string> told;
    core->OnLibrarySaveFailed = [&](const std::string& text) { told.push_back(text); };
    fs::remove(core->VideosFile());
    fs::create_directory(core->VideosFile());
    auto item = std::make_unique<tarvospeed::TVideoItem>();
    item->Title = "b kept";
    item->Path = cache + "b.flv";
    ASSERT_TRUE(item->ReadFileData());
    tarvospeed::TVideoItem* b = core->CommitEdit(cache + "b.flv", std::move(item));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Title, "b kept");
    EXPECT_EQ(told.size(), 1u);

    // With the folder gone, an unrelated commit rewrites the whole library, so "b kept" reaches
    // the file too.
    fs::remove(core->VideosFile());
    EXPECT_EQ(core->CommitEdit(cache + "a.flv", nullptr), entry("a.flv"));
    EXPECT_NE(saved().find("b kept"), std::string::npos) << "written with the next change";
}

TEST_F(Library, ThumbnailIsFoundWhereItIsOrInTheCacheFolder) {
    // FindThumbnail returns GrabPath while that file exists. Otherwise it tries the same file name
    // under the current cache's "bmp" folder and stores the found path in GrabPath. If neither
    // exists, it clears GrabPath and returns "".
    tarvospeed::TVideoItem& a = *entry("a.flv");
    EXPECT_EQ(core->Manager->FindThumbnail(a), cache + "bmp/a.bmp");
    // Written while the cache folder was elsewhere: the same name here.
    a.GrabPath = "/elsewhere/bmp/a.bmp";
    EXPECT_EQ(core->Manager->FindThumbnail(a), cache + "bmp/a.bmp");
    EXPECT_EQ(a.GrabPath, cache + "bmp/a.bmp");
    a.GrabPath = "/elsewhere/bmp/none.bmp";
    EXPECT_EQ(core->Manager->FindThumbnail(a), "");
    EXPECT_EQ(a.GrabPath, "");
}

// A save that fails is told once, and the next change saves everything the
// library gained meanwhile.
TEST_F(Library, FailedSaveIsToldOnceAndRetriedAtTheNextChange) {
    std::vector<std::string> told;
    core->OnLibrarySaveFailed = [&](const std::string& text) { told.push_back(text); };
    // A folder where the file belongs: the file cannot be replaced.
    fs::remove(core->VideosFile());
    fs::create_directory(core->VideosFile());
    // Both renames succeed in memory while both saves fail. Only the first failure is reported,
    // and its text names the library file.
    EXPECT_NE(core->RenameVideo(cache + "a.flv", "first"), nullptr);
    EXPECT_NE(core->RenameVideo(cache + "b.flv", "second"), nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(core->VideosFile()), std::string::npos) << told[0];

    // Once the file can be written again, one save writes every change, including "second", which
    // was made during the failing period. No new report is raised.
    fs::remove(core->VideosFile());
    EXPECT_NE(core->RenameVideo(cache + "a.flv", "third"), nullptr);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_NE(saved().find("third"), std::string::npos);
    EXPECT_NE(saved().find("second"), std::string::npos) << "the change made while failing";
}

TEST_F(Library, ClearPartFilesDeletesUnfinishedDownloadsOnly) {
    // Only names ending in ".part" count: "c.flv.part" and "d.part" do, while "partial.flv" does
    // not.
    write_file(cache + "c.flv.part", "part");
    write_file(cache + "d.part", "part");
    write_file(cache + "partial.flv", "FLV");
    // One the proxy is writing: it holds the lock.
    write_file(cache + "e.flv.part", "part");
    platform::FileLock writing;
    ASSERT_EQ(writing.lock((cache + "e.flv.part").c_str()), 0);
    // A ".part" file held by a lock is skipped, so the count is 2 of the 3 candidates. After
    // unlock the same call removes the last one and returns 1.
    EXPECT_EQ(core->ClearPartFiles(), 2);
    EXPECT_FALSE(fs::exists(cache + "c.flv.part"));
    EXPECT_FALSE(fs::exists(cache + "d.part"));
    EXPECT_TRUE(fs::exists(cache + "e.flv.part"));
    EXPECT_TRUE(fs::exists(cache + "partial.flv"));
    EXPECT_TRUE(fs::exists(cache + "a.flv"));
    writing.unlock();
    EXPECT_EQ(core->ClearPartFiles(), 1);
}

TEST_F(Library, CopiesRunApartAndReportTheirFailures) {
    const std::string out = env.dir.folder() + "out/";
    fs::create_directories(out);
    // A file already in the target folder is overwritten, as the check on "a.flv" below shows.
    write_file(out + "a.flv", "older");
    std::vector<tarvospeed::TCopyFailure> heard;
    int done = 0;
    core->OnCopyDone = [&](const std::vector<tarvospeed::TCopyFailure>& f) {
        heard = f;
        ++done;
    };
    // The copy runs apart from the caller. While it runs, a second CopyFiles is refused with
    // false, even for an empty list.
    ASSERT_TRUE(core->CopyFiles(
        tarvospeed::CopiesInto({cache + "a.flv", cache + "b.flv", cache + "gone.flv"}, out)));
    EXPECT_FALSE(core->CopyFiles({})) << "one copy run at a time";
    // OnCopyDone fires only when ProcessMessages is pumped, so the wait loop pumps in 50-step
    // slices until the callback has run once.
    ASSERT_TRUE(wait_until([&] {
        core->ProcessMessages(50);
        return done == 1;
    }));
    EXPECT_EQ(read_file(out + "a.flv"), "FLV a") << "overwritten";
    EXPECT_EQ(read_file(out + "b.flv"), "FLV bb");
    // Only the missing source fails. Its failure records the source, the target it would have had,
    // and a non-empty reason; the other two copies still finish.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].Source, cache + "gone.flv");
    EXPECT_EQ(heard[0].Target, out + "gone.flv");
    EXPECT_FALSE(heard[0].Reason.empty());
    EXPECT_FALSE(core->Copying());
}

TEST_F(Library, LastSavePathIsKeptBesideTheCacheSettings) {
    // A fresh environment has no saved path, so reading it gives "".
    EXPECT_EQ(tarvospeed::ReadLastSavePath(), "");
    ASSERT_EQ(tarvospeed::WriteLastSavePath("/home/user/videos/"), 0);
    EXPECT_EQ(tarvospeed::ReadLastSavePath(), "/home/user/videos/");
}

TEST(MakerServices, UploadToolFromTheRegistryOrItsDefaultPlaces) {
    speed_test::SpeedEnv env;
    // The ini gives the web pages and a ";"-separated list of default tool paths. Neither listed
    // path exists yet, so no tool is found.
    write_file(env.dir.file("tarvospeed.ini"),
               "[web]\nhelp_page=http://127.0.0.1/help\nupload_page=http://127.0.0.1/up\n"
               "[upload]\ndefault_paths=" +
                   env.dir.file("none/QlUpload") + ";" + env.dir.file("second/QlUpload") + "\n");
    tarvospeed::TMakerConfig config = tarvospeed::LoadMakerConfig(env.dir.file("tarvospeed.ini"));
    EXPECT_EQ(config.HelpPage, "http://127.0.0.1/help");
    EXPECT_EQ(config.UploadPage, "http://127.0.0.1/up");
    ASSERT_EQ(config.UploadToolPaths.size(), 2u);
    EXPECT_EQ(tarvospeed::FindUploadTool(config), "") << "installed nowhere";

    fs::create_directories(env.dir.file("second"));
    write_file(env.dir.file("second/QlUpload"), "tool");
    // With no registry value, the first listed path whose file exists is chosen.
    EXPECT_EQ(tarvospeed::FindUploadTool(config), env.dir.file("second/QlUpload"));

    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::create(platform::RegRoot::local_machine,
                                       tarvospeed::UPLOAD_REGISTRY_KEY, key),
              0);
    // A registry path is used only if its file exists. Until then the default path still wins, and
    // once the file is there the registry path takes over.
    ASSERT_EQ(key.set_string("exepath", env.dir.file("installed/QlUpload")), 0);
    EXPECT_EQ(tarvospeed::FindUploadTool(config), env.dir.file("second/QlUpload"))
        << "the registry names a tool that is gone";
    fs::create_directories(env.dir.file("installed"));
    write_file(env.dir.file("installed/QlUpload"), "tool");
    EXPECT_EQ(tarvospeed::FindUploadTool(config), env.dir.file("installed/QlUpload"));
    // An empty address returns -1 instead of opening anything.
    EXPECT_EQ(tarvospeed::OpenWebPage(""), -1) << "no address configured";
}

TEST(MakerServices, TheUpdaterIsAskedWhenItRuns) {
    speed_test::SpeedEnv env;
    // AskUpdater reports false while no endpoint is open under the updater's name. Once one is
    // open it returns true, and the endpoint shows it was asked.
    EXPECT_FALSE(tarvospeed::AskUpdater());
    platform::MessageEndpoint updater;
    ASSERT_EQ(updater.open(tarvospeed::UPDATER_WINDOW), 0);
    EXPECT_TRUE(tarvospeed::AskUpdater());
    EXPECT_TRUE(speed_test::updater_was_asked(updater));
}

}  // namespace
