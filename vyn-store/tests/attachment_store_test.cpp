// The attachment store: what a load makes of the files it may find, the set
// operations, and that an update never replaces a file it could not read.
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/store/attachment_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store {
namespace {

using test_support::read_file;

void write(const Path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(AttachmentStore, LoadReadsWhatItCanAndEmptyOtherwise) {
    test_support::TempDir dir;
    const Path file = dir.path / "identity" / "attachment.json";
    EXPECT_EQ(attachment_store_load_at(file), AttachmentStore{});  // missing
    struct Case {
        const char* text;
        std::set<std::string> want;
    };
    // Duplicates in the list collapse and the unknown key "other" is ignored, while a text that is
    // no valid store gives the same empty set as a missing file.
    const Case cases[] = {
        {R"({})", {}},
        {R"({"detached":["b","a","b"],"other":1})", {"a", "b"}},
        {R"({"detached":["a"],"detached":["b"]})", {}},  // a repeated key is no store
        {R"({"detached":"a"})", {}},
        {R"(not json)", {}},
    };
    for (const auto& c : cases) {
        write(file, c.text);
        EXPECT_EQ(attachment_store_load_at(file).detached, c.want) << c.text;
    }
}

TEST(AttachmentStore, SaveWritesASortedSetAndUpdatesKeepBothChanges) {
    test_support::TempDir dir;
    const Path file = dir.path / "identity" / "attachment.json";
    // The identity directory does not exist yet, so the save has to create it.
    ASSERT_TRUE(attachment_store_save_at(attachment_store_from_list({"b", "a", "b"}), file));
    // The second "b" is gone, the names are sorted, and no line break follows the closing brace.
    EXPECT_EQ(read_file(file), "{\n  \"detached\": [\n    \"a\",\n    \"b\"\n  ]\n}");
    ASSERT_TRUE(attachment_store_update_at(file, [](AttachmentStore& s) {
        // The result tells whether the set changed, so clearing the absent "zz" gives false just
        // as setting the present "a" does. Starting from {a, b}, the callback leaves {a, c}.
        EXPECT_FALSE(attachment_set_detached(s, "a", true));  // already detached: no change
        EXPECT_TRUE(attachment_set_detached(s, "b", false));
        EXPECT_FALSE(attachment_set_detached(s, "zz", false));
        EXPECT_TRUE(attachment_set_detached(s, "c", true));
    }));
    auto loaded = attachment_store_load_at(file);
    EXPECT_TRUE(attachment_is_detached(loaded, "a"));
    EXPECT_FALSE(attachment_is_detached(loaded, "b"));
    // Names compare by case: "a" is detached, "A" is not.
    EXPECT_FALSE(attachment_is_detached(loaded, "A"));
    EXPECT_TRUE(attachment_is_detached(loaded, "c"));
}

TEST(AttachmentStore, UpdateAndSaveRefuseAFileTheyCannotReadButTheResetReplacesIt) {
    test_support::TempDir dir;
    const Path file = dir.path / "identity" / "attachment.json";
    // The text breaks off inside the list. A load would read it as empty, and saving on top of
    // that would lose "a", so update and save must both fail and keep the bytes as they are.
    write(file, R"({"detached": ["a",)");
    auto updated =
        attachment_store_update_at(file, [](AttachmentStore& s) { attachment_set_detached(s, "b", true); });
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().find(file.string()), std::string::npos) << updated.error();
    EXPECT_FALSE(attachment_store_save_at(attachment_store_from_list({"b"}), file));
    EXPECT_EQ(read_file(file), R"({"detached": ["a",)");

    // The daemon's start-up reset rebuilds the whole file from daemon.json.
    ASSERT_TRUE(attachment_store_reset_at(attachment_store_from_list({"c"}), file));
    EXPECT_EQ(attachment_store_load_at(file).detached, std::set<std::string>{"c"});
}

}  // namespace
}  // namespace vyn::store
