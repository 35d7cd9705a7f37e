/*
 * Tests how the video list, tag tree and filter list read and write their GB2312 XML files. It
 * covers round trips, characters outside GB2312 written as numeric references, hand-written files
 * with an irregular layout, and damaged or missing files that leave loaded data alone. Each test
 * works in its own SpeedEnv folder. Videos get real placeholder files, because loading drops an
 * entry whose file does not exist, as the "gone.flv" entry shows.
 */
#include <gtest/gtest.h>

#include "speed/gbk_xml.h"
#include "speed/video_category.h"
#include "speed/video_filter.h"
#include "speed/video_item.h"
#include "speed_fixture.h"

namespace {

using tarvo_test::read_file;
using tarvo_test::write_file;
using tarvospeed::TVideoCategoryTree;
using tarvospeed::TVideoFilterList;
using tarvospeed::TVideoItem;
using tarvospeed::TVideoItemList;

const char* const kCeShi = "\xe6\xb5\x8b\xe8\xaf\x95";  // "测试" in UTF-8
const char* const kCeShiGbk = "\xb2\xe2\xca\xd4";       // the same in GB2312

class LibraryXml : public ::testing::Test {
  protected:
    // Writes the three bytes "FLV" so the path exists; the list reports that length as Size.
    std::string video(const std::string& name) {
        std::string p = env.dir.file(name);
        write_file(p, "FLV");
        return p;
    }
    speed_test::SpeedEnv env;
};

TEST_F(LibraryXml, VideosWrittenByTheProgramReadBackEqual) {
    TVideoItemList list;
    auto a = std::make_unique<TVideoItem>();
    // The "&" and "<" check that the writer escapes markup characters.
    a->Title = std::string(kCeShi) + " & <一>";
    a->Path = video("a.flv");
    a->GrabPath = env.dir.file("bmp/a.bmp");
    // A CRLF inside Descr must survive the save and load unchanged.
    a->Descr = "line one\r\n第二行";
    a->AddSpecial(1);
    a->AddSpecial(3);
    auto b = std::make_unique<TVideoItem>();
    b->Title = "b";
    b->Path = video("b.flv");
    // The paths are copied before the items are moved into the list, which keys each entry by its
    // path.
    std::string pa = a->Path, pb = b->Path;
    list.Add(pa, std::move(a));
    list.Add(pb, std::move(b));
    const std::string file = env.dir.file("videos.xml");
    ASSERT_EQ(list.SaveToXml(file), 0);

    std::string raw = read_file(file);
    // rfind with a start of 0 equals 0 only when the file begins with the declaration.
    EXPECT_EQ(raw.rfind("<?xml version=\"1.0\" encoding=\"GB2312\"?>", 0), 0u) << raw;
    EXPECT_NE(raw.find(kCeShiGbk), std::string::npos);
    // No newline after the declaration means the whole document is written on one line.
    EXPECT_EQ(raw.find('\n', raw.find("?>")), raw.npos) << "no indentation";
    // Tags 1 and 3: two `specials`, one `item` each.
    EXPECT_NE(raw.find("<specials><item index=\"1\"/></specials><specials><item "
                       "index=\"3\"/></specials>"),
              std::string::npos)
        << raw;

    TVideoItemList back;
    back.LoadFromXml(file);
    ASSERT_EQ(back.Count(), 2u);
    EXPECT_EQ(back.Item(0).Title, list.Item(0).Title);
    EXPECT_EQ(back.Item(0).Path, list.Item(0).Path);
    EXPECT_EQ(back.Item(0).GrabPath, list.Item(0).GrabPath);
    EXPECT_EQ(back.Item(0).Descr, list.Item(0).Descr);
    EXPECT_EQ(back.Item(0).Specials, (std::vector<int>{1, 3}));
    // Size is the video file's length, 3 for the "FLV" placeholder.
    EXPECT_EQ(back.Item(0).Size, 3);
    EXPECT_EQ(back.Item(1).Title, "b");
    EXPECT_TRUE(back.Item(1).Specials.empty());
}

// Titles, tags and paths may carry characters GB2312 cannot hold (a Korean
// page title, an emoji from a rename): they are written as character
// references, the file stays GB2312, and they read back as they were.
TEST_F(LibraryXml, NamesOutsideGbkSaveAsReferencesAndReadBack) {
    const struct {
        const char* title;
        const char* reference;  // how its first foreign character is written
    } cases[] = {
        {"\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xb9\x84\xeb\x94\x94\xec\x98\xa4",
         "&#xD55C;"},                                                        // 한국어 비디오
        {"\xe6\xb5\x8b\xe8\xaf\x95 \xf0\x9f\x8e\xac & <fun>", "&#x1F3AC;"},  // 测试 🎬
    };
    TVideoItemList list;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = std::make_unique<TVideoItem>();
        v->Title = cases[i].title;
        // An emoji outside the Basic Multilingual Plane is put before the description, so a
        // reference above 0xFFFF has to round-trip too.
        v->Descr = std::string("\xf0\x9f\x98\x80 ") + cases[i].title;  // 😀
        v->Path = video("v" + std::to_string(i) + ".flv");
        std::string p = v->Path;
        list.Add(p, std::move(v));
    }
    // A file named in Korean as well.
    auto k = std::make_unique<TVideoItem>();
    k->Title = "k";
    // The file path holds a foreign character as well, so Path has to pass through the reference
    // escaping.
    k->Path = video("\xed\x95\x9c.flv");
    std::string kp = k->Path;
    list.Add(kp, std::move(k));
    const std::string file = env.dir.file("videos.xml");
    ASSERT_EQ(list.SaveToXml(file), 0);

    const std::string raw = read_file(file);
    for (const auto& c : cases) EXPECT_NE(raw.find(c.reference), std::string::npos) << raw;
    std::string as_utf8;
    // A conversion result of 0 shows that every byte decodes as GBK, so the foreign characters
    // were replaced by references rather than written raw.
    EXPECT_EQ(tarvospeed::gbk_to_utf8(raw, as_utf8), 0) << "the file stays GB2312";

    TVideoItemList back;
    back.LoadFromXml(file);
    ASSERT_EQ(back.Count(), list.Count());
    for (std::size_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(back.Item(i).Title, list.Item(i).Title);
        EXPECT_EQ(back.Item(i).Descr, list.Item(i).Descr);
        EXPECT_EQ(back.Item(i).Path, list.Item(i).Path);
    }
}

TEST_F(LibraryXml, IndependentGb2312FileLoadsByTheLayout) {
    std::string a = video("a.flv"), b = video("b.flv");
    std::string gone = env.dir.file("gone.flv");
    // The file uses CRLF between elements and has an unknown attribute, an unknown child element,
    // an item with an empty index, and two specials blocks. It also holds a video with an empty
    // path, one with no title, and one whose file is missing.
    write_file(env.dir.file("videos.xml"),
               std::string("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<root>\r\n"
                           "<video title=\"") +
                   kCeShiGbk + "\" path=\"" + a +
                   "\" grabpath=\"g.bmp\" descr=\"x&#10;y\" time=\"whatever\">"
                   "<specials><item index=\"2\"/></specials><other/>"
                   "<specials><item index=\"\"/><item index=\"4\"/></specials></video>\r\n"
                   "<video title=\"skipped\" path=\"\"/>\r\n"
                   "<video path=\"" +
                   b + "\"/>\r\n<video title=\"deleted\" path=\"" + gone + "\"/>\r\n</root>\r\n");
    TVideoItemList list;
    list.LoadFromXml(env.dir.file("videos.xml"));
    // Two entries remain: the one with an empty path is skipped and the one whose file is missing
    // is dropped.
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Item(0).Title, kCeShi);
    EXPECT_EQ(list.Item(0).GrabPath, "g.bmp");
    // The "&#10;" reference loads as CRLF, not as a bare LF.
    EXPECT_EQ(list.Item(0).Descr, "x\r\ny");
    // The two specials blocks are merged, and the item with an empty index adds nothing.
    EXPECT_EQ(list.Item(0).Specials, (std::vector<int>{2, 4}));
    EXPECT_EQ(list.Item(1).Title, b) << "no title: the path";
    // The lookup ignores letter case and a "./" segment in the path.
    EXPECT_NE(list.FindByPath(env.dir.str() + "/./A.FLV"), nullptr);
    EXPECT_EQ(list.FindByPath(gone), nullptr);

    // The deleted video is left out of the next save.
    ASSERT_EQ(list.SaveToXml(env.dir.file("videos.xml")), 0);
    EXPECT_EQ(read_file(env.dir.file("videos.xml")).find("deleted"), std::string::npos);
}

TEST_F(LibraryXml, SpecialsTreeByTheLayout) {
    std::string biaoqian = "\xb1\xea\xc7\xa9";  // "标签"
    write_file(env.dir.file("specials.xml"),
               "<?xml version=\"1.0\" encoding=\"GB2312\"?><root>"
               "<item index=\"1\" name=\"" +
                   biaoqian +
                   "\"><item index=\"5\" name=\"child\"/><item name=\"no index\"/></item>"
                   "<item index=\"2\" name=\"second\"/><item index=\"7\"/>"
                   "<item index=\"9\" name=\"after the gap\"/></root>");
    TVideoCategoryTree tree;
    ASSERT_EQ(tree.LoadFromXml(env.dir.file("specials.xml")), 0);
    auto& top = tree.Root().Children;
    // The item with index 7 has no name, so it ends the top level and item 9 after it is never
    // loaded.
    ASSERT_EQ(top.size(), 2u) << "an item without a name ends its level";
    EXPECT_EQ(top[0]->Text, "标签");
    EXPECT_EQ(top[0]->StateIndex, tarvospeed::TAG_STATE_INDEX);
    ASSERT_EQ(top[0]->Children.size(), 2u);
    // An item without an index takes the next one after the largest so far: 5 gives 6.
    EXPECT_EQ(top[0]->Children[1]->Data->Index, 6) << "no index: the next one";
    EXPECT_EQ(tree.FindByIndex(5)->Name, "child");
    EXPECT_EQ(tree.FindByIndex(9), nullptr);
    // The largest loaded index is 6, so the next index is 7; indexes 7 and 9 were never loaded.
    EXPECT_EQ(tree.NextIndex(), 7);

    // A null parent means the top level; a sibling's name that differs only in letter case is
    // refused with nullptr.
    EXPECT_EQ(tree.AddCategory(nullptr, "SECOND"), nullptr) << "letter case aside";
    tarvospeed::TCategoryNode* node = nullptr;
    tarvospeed::TVideoCategory* added = tree.AddCategory(nullptr, "third", &node);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->Index, 7);
    // Renaming to the tag's own name in other letter case counts as taken and returns false.
    EXPECT_FALSE(tree.RenameCategory(node, "THIRD")) << "a change of case alone is refused";
    EXPECT_TRUE(tree.RenameCategory(node, "renamed"));

    ASSERT_EQ(tree.SaveToXml(env.dir.file("out.xml")), 0);
    TVideoCategoryTree back;
    ASSERT_EQ(back.LoadFromXml(env.dir.file("out.xml")), 0);
    // Three top-level tags come back: 1, 2 and the renamed 7.
    ASSERT_EQ(back.Root().Children.size(), 3u);
    EXPECT_EQ(back.FindByIndex(6)->Name, "no index");
    EXPECT_EQ(back.FindByIndex(7)->Name, "renamed");
    EXPECT_EQ(back.FindNode(5)->Parent->Data->Index, 1);

    std::string error;
    // An empty path fails with -1 and puts a message into the error out-parameter.
    EXPECT_EQ(back.LoadFromXml("", &error), -1);
    EXPECT_EQ(error, "没有指定合法的路径");
}

TEST_F(LibraryXml, NextIndexFollowsTheLargest) {
    TVideoCategoryTree tree;
    // An empty tree starts at 1; after loading, the next index is the largest plus one, whatever
    // the order.
    EXPECT_EQ(tree.NextIndex(), 1);
    write_file(env.dir.file("s.xml"),
               "<root><item index=\"1\" name=\"a\"/><item index=\"5\" name=\"b\"/>"
               "<item index=\"2\" name=\"c\"/></root>");
    tree.LoadFromXml(env.dir.file("s.xml"));
    EXPECT_EQ(tree.NextIndex(), 6);
}

TEST_F(LibraryXml, FiltersReplaceTheDefaultsOnlyWhenRead) {
    // Any element under root counts whatever its tag name, one with an empty name is skipped, and
    // the element's text is decoded from GBK into Text.
    write_file(env.dir.file("videofilters.xml"),
               "<?xml version=\"1.0\" encoding=\"GB2312\"?><root>"
               "<filter name=\".flv\" extname=\"flv\" icon=\"1\">" +
                   std::string(kCeShiGbk) + "</filter><any name=\"\"/><x name=\".mp4\"/></root>");
    TVideoFilterList list;
    EXPECT_EQ(list.LoadFromXml(env.dir.file("videofilters.xml")), 0);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Item(0).Text, kCeShi);
    EXPECT_EQ(list.Item(0).ExtName, "flv");
    // FilterNames ends every name with "\n".
    EXPECT_EQ(list.FilterNames(), ".flv\n.mp4\n");

    // A `root` without children empties the list; a file without `root`, a
    // damaged or a missing one leaves it.
    const struct {
        const char* text;  // nullptr: no file
        int result;
        std::size_t count;
    } cases[] = {{"<root><x name=\".mp4\"/></root>", 0, 1},
                 {"<other><x name=\".flv\"/></other>", -1, 1},
                 {"<root><x name=", -1, 1},
                 {nullptr, -1, 1},
                 {"<?xml version=\"1.0\" encoding=\"GB2312\"?><root/>", 0, 0}};
    for (const auto& c : cases) {
        // Removing the file first gives the nullptr row no file at all.
        std::filesystem::remove(env.dir.file("videofilters.xml"));
        if (c.text) write_file(env.dir.file("videofilters.xml"), c.text);
        EXPECT_EQ(list.LoadFromXml(env.dir.file("videofilters.xml")), c.result)
            << (c.text ? c.text : "(none)");
        EXPECT_EQ(list.Count(), c.count) << (c.text ? c.text : "(none)");
    }
}

TEST_F(LibraryXml, DamagedFileKeepsWhatWasLoadedAndTouchesNoOther) {
    std::string a = video("a.flv");
    TVideoItemList list;
    auto item = std::make_unique<TVideoItem>();
    item->Title = "kept";
    item->Path = a;
    list.Add(a, std::move(item));
    ASSERT_EQ(list.SaveToXml(env.dir.file("videos.xml")), 0);
    write_file(env.dir.file("specials.xml"), "<root><item index=\"1\" name=\"t\"/></root>");
    write_file(env.dir.file("videofilters.xml"), "<root><f name=\".mp4\"/></root>");
    const std::string specials = read_file(env.dir.file("specials.xml"));
    const std::string filters = read_file(env.dir.file("videofilters.xml"));

    // Truncated XML, bytes that are not valid at the start, and an empty file each leave the one
    // loaded item in place.
    for (const char* damage : {"<root><video path=", "\xff\xff<root/>", ""}) {
        write_file(env.dir.file("videos.xml"), damage);
        list.LoadFromXml(env.dir.file("videos.xml"));
        ASSERT_EQ(list.Count(), 1u);
        EXPECT_EQ(list.Item(0).Title, "kept");
    }
    TVideoCategoryTree tree;
    tree.LoadFromXml(env.dir.file("specials.xml"));
    EXPECT_EQ(tree.Root().Children.size(), 1u);
    TVideoFilterList filter_list;
    filter_list.LoadFromXml(env.dir.file("videofilters.xml"));
    EXPECT_EQ(filter_list.FilterNames(), ".mp4\n");

    // A save that cannot be made (a title that is not UTF-8 text; a character
    // GBK lacks is written as a reference instead) leaves the file as it was.
    ASSERT_EQ(list.SaveToXml(env.dir.file("videos.xml")), 0);
    const std::string good = read_file(env.dir.file("videos.xml"));
    // Bytes that are not valid UTF-8 make the save fail with -1, and the file on disk stays byte
    // for byte as before.
    list.Item(0).Title = "\xff\xfe broken";
    EXPECT_EQ(list.SaveToXml(env.dir.file("videos.xml")), -1);
    EXPECT_EQ(read_file(env.dir.file("videos.xml")), good);
    EXPECT_EQ(read_file(env.dir.file("specials.xml")), specials);
    EXPECT_EQ(read_file(env.dir.file("videofilters.xml")), filters);
}

}  // namespace
