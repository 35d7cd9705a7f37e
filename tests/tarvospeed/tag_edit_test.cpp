// The tag tree's edits as the main window asks the core for them: a new tag,
// a new name, a tag deleted, each written to "specials.xml" at once; a name
// that is empty or a sibling's is refused and changes nothing, and a tree
// that cannot be written stays as edited until a later edit writes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "speed/speed_core.h"
#include "speed/text_util.h"
#include "speed_fixture.h"

namespace fs = std::filesystem;

namespace {

using tarvo_test::read_file;
using tarvo_test::write_file;
using tarvospeed::TSpeedCore;
using tarvospeed::TTagEdit;

// "one" (1) with its sub-tag "sub" (4), and "two" (2); the next tag is 5.
constexpr const char* kTags =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><root><item index=\"1\" name=\"one\">"
    "<item index=\"4\" name=\"sub\"/></item><item index=\"2\" name=\"two\"/></root>";

class TagEdit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env.make_cache().empty());
        write_file(env.dir.file("specials.xml"), kTags);
        core = std::make_unique<TSpeedCore>(env.dir.folder());
        ASSERT_EQ(core->Create(), 0);
        original = read_file(core->SpecialsFile());
    }
    // The tree as the file has it now.
    tarvospeed::TVideoCategoryTree saved() {
        tarvospeed::TVideoCategoryTree back;
        EXPECT_EQ(back.LoadFromXml(core->SpecialsFile()), 0);
        return back;
    }
    // The tree and the file as they were at the start.
    void restart() {
        write_file(core->SpecialsFile(), kTags);
        ASSERT_EQ(core->Manager->Categories.LoadFromXml(core->SpecialsFile()), 0);
    }
    tarvospeed::TVideoCategoryTree& tree() { return core->Manager->Categories; }
    // The index of the tag that holds tag `index` (0 for "我的标签").
    int parent_of(int index) {
        const tarvospeed::TCategoryNode* node = tree().FindNode(index)->Parent;
        return node->Data ? node->Data->Index : 0;
    }

    speed_test::SpeedEnv env;
    std::unique_ptr<TSpeedCore> core;
    std::string original;
};

TEST_F(TagEdit, AddTagNamesItUniquelyAmongItsSiblings) {
    const struct {
        int parent;
        const char* name;
        TTagEdit result;
        const char* note;
    } cases[] = {
        {0, "  three ", TTagEdit::saved, "trimmed"},
        {0, "", TTagEdit::empty_name, "empty"},
        {0, " \t ", TTagEdit::empty_name, "blanks only"},
        {0, "TWO", TTagEdit::name_taken, "a sibling's name, letter case aside"},
        {0, "sub", TTagEdit::saved, "a name below another tag is no sibling's"},
        {1, "SUB", TTagEdit::name_taken, "a sibling below a tag"},
        {1, "two", TTagEdit::saved, "below a tag"},
        {9, "nine", TTagEdit::no_such_tag, "below a tag that is not there"},
    };
    for (const auto& c : cases) {
        restart();
        tarvospeed::TVideoCategory* added = nullptr;
        EXPECT_EQ(core->AddTag(c.parent, c.name, &added), c.result) << c.note;
        if (c.result != TTagEdit::saved) {
            EXPECT_EQ(added, nullptr) << c.note;
            EXPECT_EQ(tree().NextIndex(), 5) << c.note << ": nothing added";
            EXPECT_EQ(read_file(core->SpecialsFile()), kTags) << c.note << ": not written";
            continue;
        }
        ASSERT_NE(added, nullptr) << c.note;
        const std::string name = tarvospeed::trim_text(c.name);
        EXPECT_EQ(added->Index, 5) << c.note;
        EXPECT_EQ(added->Name, name) << c.note;
        EXPECT_EQ(parent_of(5), c.parent) << c.note;
        tarvospeed::TVideoCategoryTree back = saved();
        ASSERT_NE(back.FindByIndex(5), nullptr) << c.note;
        EXPECT_EQ(back.FindByIndex(5)->Name, name) << c.note;
        EXPECT_EQ(back.FindByIndex(4)->Name, "sub") << c.note;
    }
}

TEST_F(TagEdit, RenameTagRefusesASiblingsNameAndItsOwnInOtherLetters) {
    const struct {
        int index;
        const char* name;
        TTagEdit result;
        const char* after;  // the tag's name afterwards
    } cases[] = {
        {2, " deux ", TTagEdit::saved, "deux"},       // trimmed
        {2, "TWO", TTagEdit::name_taken, "two"},      // its own name in other letters
        {2, "ONE", TTagEdit::name_taken, "two"},      // a sibling's
        {4, "two", TTagEdit::saved, "two"},           // not a sibling's: one level down
        {2, "  ", TTagEdit::empty_name, "two"},       // blanks only
        {9, "nine", TTagEdit::no_such_tag, nullptr},  // no tag 9
    };
    for (const auto& c : cases) {
        restart();
        EXPECT_EQ(core->RenameTag(c.index, c.name), c.result) << c.name;
        if (!c.after) {
            EXPECT_EQ(tree().FindByIndex(c.index), nullptr);
            continue;
        }
        EXPECT_EQ(tree().FindByIndex(c.index)->Name, c.after) << c.name;
        EXPECT_EQ(tree().FindNode(c.index)->Text, c.after) << c.name;
        EXPECT_EQ(saved().FindByIndex(c.index)->Name, c.after) << c.name;
        if (c.result != TTagEdit::saved) {
            EXPECT_EQ(read_file(core->SpecialsFile()), kTags) << c.name << ": not written";
        }
    }
}

TEST_F(TagEdit, DeleteTagTakesItsSubTagsAndLeavesTheVideos) {
    write_file(core->VideosFile(), speed_test::one_video_xml(env.dir.file("a.flv"), "A"));
    const std::string videos = read_file(core->VideosFile());
    EXPECT_EQ(core->DeleteTag(9), TTagEdit::no_such_tag);
    EXPECT_EQ(read_file(core->SpecialsFile()), original);
    EXPECT_EQ(core->DeleteTag(1), TTagEdit::saved);
    EXPECT_EQ(tree().FindByIndex(1), nullptr);
    EXPECT_EQ(tree().FindByIndex(4), nullptr) << "the sub-tag goes with it";
    tarvospeed::TVideoCategoryTree back = saved();
    EXPECT_EQ(back.FindByIndex(1), nullptr);
    EXPECT_EQ(back.FindByIndex(4), nullptr);
    ASSERT_NE(back.FindByIndex(2), nullptr);
    EXPECT_EQ(read_file(core->VideosFile()), videos) << "videos keep the index in their lists";
}

// Every kind of edit made while the file cannot be written is kept, and the
// next edit that can write the file writes them all.
TEST_F(TagEdit, EditsThatCannotBeSavedStayInTheTree) {
    // A folder where the file belongs: the file cannot be replaced.
    fs::remove(core->SpecialsFile());
    fs::create_directory(core->SpecialsFile());
    tarvospeed::TVideoCategory* added = nullptr;
    EXPECT_EQ(core->AddTag(0, "three", &added), TTagEdit::not_saved);
    ASSERT_NE(added, nullptr) << "the new tag is handed out all the same";
    EXPECT_EQ(tree().FindByIndex(5), added);
    EXPECT_EQ(core->RenameTag(2, "deux"), TTagEdit::not_saved);
    EXPECT_EQ(tree().FindByIndex(2)->Name, "deux");
    EXPECT_EQ(core->DeleteTag(1), TTagEdit::not_saved);
    EXPECT_EQ(tree().FindByIndex(1), nullptr);
    EXPECT_EQ(core->AddTag(0, "three", nullptr), TTagEdit::name_taken) << "the kept tag counts";

    fs::remove(core->SpecialsFile());
    EXPECT_EQ(core->AddTag(0, "four", nullptr), TTagEdit::saved);
    tarvospeed::TVideoCategoryTree back = saved();
    EXPECT_EQ(back.FindByIndex(1), nullptr);
    EXPECT_EQ(back.FindByIndex(2)->Name, "deux");
    EXPECT_EQ(back.FindByIndex(5)->Name, "three");
    EXPECT_EQ(back.FindByIndex(6)->Name, "four");
}

}  // namespace
