/*
 * Exercises TVideoManager on a cache folder built from files of set ages. It checks which files
 * count as videos by extension (the default types or those read from videofilters.xml), their
 * order newest first, the recent and tag views, and the scanned size. A library entry added with
 * AddVideo supplies the title for its file's row; other files show the default title. The
 * thumbnail tests grab a frame into the cache's "bmp" folder as a 24-bit BMP and compare it with
 * ffmpeg's own frame. They also check that unreadable files and playlist texts yield no thumbnail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/blocking_tcp.h"
#include "speed/thumbnail.h"
#include "speed/video_manager.h"
#include "speed_fixture.h"

namespace {

using tarvo_test::read_file;
using tarvo_test::write_file;
using tarvospeed::TVideoItem;
using tarvospeed::TVideoManager;

// Seconds in a day, for the file ages below.
constexpr std::time_t kDay = 86400;

// Sets the file's modification time to age seconds before now, converting through system_clock
// because last_write_time takes a file_clock time.
void set_age(const std::string& path, std::time_t now, std::time_t age) {
    auto when =
        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(now - age));
    std::filesystem::last_write_time(path, when);
}

// Gives one "title filename" text per view row, the file name being the part after the last '/'.
std::vector<std::string> titles_and_names(const tarvospeed::TViewList& view) {
    std::vector<std::string> out;
    for (const auto& row : view)
        out.push_back(row.Title + " " + row.Path().substr(row.Path().rfind('/') + 1));
    return out;
}

// A cache folder as the proxy leaves it: videos, a download still running,
// other files and a folder.
class CacheScan : public ::testing::Test {
  protected:
    // Ages are new.flv 60 s, edge.flv 3 days 23 h, old.flv 4 days and clip.wmv 10 days. Only these
    // four are expected as videos; the .part, the .txt and the .flv inside sub are never listed.
    void SetUp() override {
        cache = env.dir.folder() + "cache/";
        std::filesystem::create_directories(cache + "sub");
        ASSERT_TRUE(speed_test::make_video(cache + "new.flv", 5));
        write_file(cache + "edge.flv", "FLV edge");
        write_file(cache + "old.flv", "FLV old");
        write_file(cache + "clip.wmv", "WMV");
        write_file(cache + "run.flv.part", "part");
        write_file(cache + "notes.txt", "text");
        write_file(cache + "sub/inner.flv", "FLV inner");
        now = std::time(nullptr);
        set_age(cache + "new.flv", now, 60);
        set_age(cache + "edge.flv", now, 3 * kDay + 23 * 3600);
        set_age(cache + "old.flv", now, 4 * kDay);
        set_age(cache + "clip.wmv", now, 10 * kDay);
    }

    speed_test::SpeedEnv env;
    std::string cache;
    std::time_t now = 0;
};

TEST_F(CacheScan, ViewsListTheVideosNewestFirst) {
    TVideoManager m(cache, 3);
    // The clock is pinned to the fixture's now, so the file ages are exact.
    m.SetClock([this] { return now; });
    auto entry = std::make_unique<TVideoItem>();
    entry->Title = "新视频";
    entry->Path = cache + "new.flv";
    ASSERT_TRUE(entry->ReadFileData());
    TVideoItem* in_library = entry.get();
    ASSERT_TRUE(m.AddVideo(std::move(entry)));
    auto again = std::make_unique<TVideoItem>();
    // This path differs from the first by "./" and by case, yet AddVideo refuses it as a second
    // entry for the same file.
    again->Path = cache + "./NEW.flv";
    EXPECT_FALSE(m.AddVideo(std::move(again))) << "one entry per full path";

    // Rows are ordered newest first by file age. Only new.flv has a library entry, so the rest
    // show the default title.
    EXPECT_EQ(titles_and_names(m.AllVideos()),
              (std::vector<std::string>{"新视频 new.flv", "未命名 edge.flv", "未命名 old.flv",
                                        "未命名 clip.wmv"}));
    // The sum is the made video's size plus 8 ("FLV edge"), 7 ("FLV old") and 3 ("WMV"); the
    // .part, the .txt and the file in sub add nothing.
    EXPECT_EQ(m.ScannedSize(),
              static_cast<std::int64_t>(std::filesystem::file_size(cache + "new.flv")) + 8 + 7 + 3);
    // A row for a library entry points at that entry; a row for a plain file carries a File record
    // with its size instead.
    EXPECT_EQ(m.ResultList[0].Video, in_library);
    ASSERT_NE(m.ResultList[1].File, nullptr);
    EXPECT_EQ(m.ResultList[1].File->FileSize, 8);

    // The recent view keeps new.flv and edge.flv (just under 4 days old) and drops old.flv at
    // exactly 4 days and clip.wmv.
    EXPECT_EQ(titles_and_names(m.RecentVideos()),
              (std::vector<std::string>{"新视频 new.flv", "未命名 edge.flv"}));

    // Filters read from "videofilters.xml" replace ".flv" and ".wmv".
    write_file(env.dir.file("videofilters.xml"),
               "<root><f name=\".wmv\"/><f name=\".part\"/></root>");
    // The second file does not exist. With these filters only .wmv and .part files count as
    // videos, so run.flv.part joins and the .flv files leave.
    m.LoadLibrary(env.dir.file("videofilters.xml"), env.dir.file("none.xml"));
    m.AllVideos();
    std::vector<std::string> names;
    for (const auto& row : m.ResultList)
        names.push_back(row.Path().substr(row.Path().rfind('/') + 1));
    // Sorted, because order is not under test here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip.wmv", "run.flv.part"}));

    // An empty one replaces them with none: no file counts as a video.
    write_file(env.dir.file("videofilters.xml"),
               "<?xml version=\"1.0\" encoding=\"GB2312\"?><root/>");
    m.LoadLibrary(env.dir.file("videofilters.xml"), env.dir.file("none.xml"));
    EXPECT_TRUE(m.AllVideos().empty());
    EXPECT_EQ(m.ScannedSize(), 0);
}

// The proxy keeps MP4, WebM and TS videos under their own extension: the
// default file types list them, under the title the library gives them; a
// download still running (".part") and a ".ts" inside a longer name do not.
TEST_F(CacheScan, DefaultTypesListMp4WebmAndTsBesideFlv) {
    // These new files keep their write time, so the rows are sorted rather than checked in age
    // order. 104.mp4.part and notes.tsx must not appear.
    for (const char* name : {"101.mp4", "102.webm", "103.ts", "104.mp4.part", "notes.tsx"})
        write_file(cache + name, "video");
    TVideoManager m(cache, 3);
    auto entry = std::make_unique<TVideoItem>();
    entry->Title = "html5 video page";
    entry->Path = cache + "101.mp4";
    ASSERT_TRUE(m.AddVideo(std::move(entry)));
    std::vector<std::string> rows = titles_and_names(m.AllVideos());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"html5 video page 101.mp4", "未命名 102.webm",
                                              "未命名 103.ts", "未命名 clip.wmv", "未命名 edge.flv",
                                              "未命名 new.flv", "未命名 old.flv"}));
}

TEST_F(CacheScan, TagViewHoldsTaggedVideosWhoseFileExists) {
    TVideoManager m(cache, 3);
    tarvospeed::TVideoCategory* tag = m.Categories.AddCategory(nullptr, "电影");
    ASSERT_NE(tag, nullptr);
    for (const char* name : {"new.flv", "edge.flv", "gone.flv"}) {
        auto e = std::make_unique<TVideoItem>();
        e->Title = name;
        e->Path = cache + name;
        // The result is not checked, because gone.flv has no file to read.
        e->ReadFileData();
        TVideoItem& ref = *e;
        m.AddVideo(std::move(e));
        m.AddToTag(*tag, ref);
        // Tagging the same video twice still leaves one entry in its Specials.
        m.AddToTag(*tag, ref);
        EXPECT_EQ(ref.Specials.size(), 1u);
    }
    // gone.flv is tagged but has no file, so only the two whose file exists are in the view.
    EXPECT_EQ(titles_and_names(m.TagVideos(*tag)),
              (std::vector<std::string>{"new.flv new.flv", "edge.flv edge.flv"}));
}

TEST_F(CacheScan, MissingCacheFolderGivesAnEmptyScan) {
    TVideoManager m(env.dir.folder() + "nowhere/", 3);
    EXPECT_TRUE(m.AllVideos().empty());
    EXPECT_EQ(m.ScannedSize(), 0);
    EXPECT_GT(m.CacheFreeBytes(), 0) << "measured on the volume of the folder above it";
}

// The BMP's pixel at (x, y) counted from the top, as B, G, R.
std::array<int, 3> pixel(const std::string& bmp, int x, int y) {
    int row = (tarvospeed::THUMB_WIDTH * 3 + 3) & ~3;
    std::size_t at = 54 + static_cast<std::size_t>(tarvospeed::THUMB_HEIGHT - 1 - y) * row + x * 3;
    return {static_cast<unsigned char>(bmp[at]), static_cast<unsigned char>(bmp[at + 1]),
            static_cast<unsigned char>(bmp[at + 2])};
}

TEST_F(CacheScan, ThumbnailIsTheFrameAtTheGrabSecond) {
    TVideoManager m(cache, 3);
    TVideoItem entry;
    entry.Path = cache + "new.flv";
    std::string error;
    ASSERT_EQ(m.GrabThumbnail(entry, error), 0) << error;
    // The thumbnail goes to the cache's bmp folder under the video's name, with ".bmp" for ".flv".
    EXPECT_EQ(entry.GrabPath, cache + "bmp/new.bmp");
    std::string bmp = read_file(entry.GrabPath);
    // 120 x 90 pixels at 3 bytes each, plus the 54-byte header, makes 32454 bytes.
    ASSERT_EQ(bmp.size(), 54u + 90u * 360u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");

    // ffmpeg's own frame at 3 s, scaled to the same size, as the reference.
    std::string ref_path = env.dir.file("ref.rgb");
    std::string out;
    // bgr24 matches the BMP's B, G, R byte order, so the two images compare byte for byte.
    ASSERT_EQ(platform::run_program({"/usr/bin/ffmpeg", "-v", "error", "-y", "-ss", "3", "-i",
                                     entry.Path, "-frames:v", "1", "-s", "120x90", "-pix_fmt",
                                     "bgr24", "-f", "rawvideo", ref_path},
                                    out, 120000),
              0);
    std::string ref = read_file(ref_path);
    ASSERT_EQ(ref.size(), 120u * 90u * 3u);
    long diff = 0;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x) {
            auto p = pixel(bmp, x, y);
            for (int c = 0; c < 3; ++c)
                diff += std::abs(p[c] - static_cast<unsigned char>(ref[(y * 120 + x) * 3 + c]));
        }
    // The total is divided over 32400 values (120 x 90 x 3), leaving room for small decoder and
    // scaler differences.
    EXPECT_LT(diff / (120 * 90 * 3), 12) << "mean difference per channel";
    // The first frame differs from the one at 3 s: the grab did seek.
    ASSERT_EQ(platform::run_program(
                  {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", entry.Path, "-frames:v", "1", "-s",
                   "120x90", "-pix_fmt", "bgr24", "-f", "rawvideo", ref_path},
                  out, 120000),
              0);
    EXPECT_NE(read_file(ref_path), ref);
}

TEST_F(CacheScan, PlainColourVideoGivesThatColour) {
    // A 2-second plain red video; pixel() returns B, G, R, so red means the first two values low
    // and the third high.
    ASSERT_TRUE(speed_test::make_video(cache + "red.mp4", 2, "red"));
    std::string error;
    std::string bmp_path = tarvospeed::thumbnail_path(cache, cache + "red.mp4");
    EXPECT_EQ(bmp_path, cache + "bmp/red.bmp");
    ASSERT_EQ(tarvospeed::grab_thumbnail(cache + "red.mp4", 3, bmp_path, error), 0)
        << "shorter than the grab second: its last frame" << error;
    std::string bmp = read_file(bmp_path);
    // The corners and centre of the 120 x 90 image.
    for (auto [x, y] : {std::pair{0, 0}, {60, 45}, {119, 89}}) {
        auto p = pixel(bmp, x, y);
        EXPECT_LT(p[0], 40);
        EXPECT_LT(p[1], 40);
        EXPECT_GT(p[2], 200);
    }
}

TEST_F(CacheScan, UnreadableVideoGetsNoThumbnail) {
    TVideoManager m(cache, 3);
    // edge.flv holds only the text "FLV edge" and missing.flv does not exist. Each must fail with
    // -1, name the file in the error and leave GrabPath empty.
    for (const char* name : {"edge.flv", "missing.flv"}) {
        TVideoItem entry;
        entry.Path = cache + name;
        std::string error;
        EXPECT_EQ(m.GrabThumbnail(entry, error), -1);
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_TRUE(entry.GrabPath.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(cache + "bmp/edge.bmp"));
}

// A cached ".flv" that holds a playlist text: the thumbnailer opens neither
// the URL nor the local file the list names, and makes no thumbnail.
TEST_F(CacheScan, PlaylistInACacheFileOpensNothingItNames) {
    // The lists' URL points at this listener, so any connection to it would show the thumbnailer
    // followed the list.
    platform::TcpListener origin;
    ASSERT_EQ(origin.listen("127.0.0.1"), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.flv";
    // named.mp4 is a real video, so a thumbnail made from a list naming it would show the list had
    // been followed.
    ASSERT_TRUE(speed_test::make_video(cache + "named.mp4", 2, "red"));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain list with a URL", "#EXTM3U\n" + url + "\n"},
        {"HLS list with a URL",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"HLS list with a local file", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + cache +
                                           "named.mp4\n#EXT-X-ENDLIST\n"},
        {"concat list with a local file", "ffconcat version 1.0\nfile " + cache + "named.mp4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(cache + "list.flv", c.text);
        const std::string bmp_path = tarvospeed::thumbnail_path(cache, cache + "list.flv");
        std::string error;
        EXPECT_EQ(tarvospeed::grab_thumbnail(cache + "list.flv", 1, bmp_path, error), -1);
        EXPECT_FALSE(std::filesystem::exists(bmp_path));
    }
    EXPECT_FALSE(origin.accept(500).valid()) << "the thumbnailer fetched the list's URL";
}

// A cache path without a trailing '/' still gets "/bmp/". Every ".flv" in the name becomes ".bmp",
// and a name with no extension gets ".bmp" appended.
TEST(ThumbnailName, ExtensionReplacedEverywhere) {
    EXPECT_EQ(tarvospeed::thumbnail_path("/c", "/v/a.flv"), "/c/bmp/a.bmp");
    EXPECT_EQ(tarvospeed::thumbnail_path("/c/", "/v/x.flv.flv"), "/c/bmp/x.bmp.bmp");
    EXPECT_EQ(tarvospeed::thumbnail_path("/c/", "/v/noext"), "/c/bmp/noext.bmp");
}

}  // namespace
