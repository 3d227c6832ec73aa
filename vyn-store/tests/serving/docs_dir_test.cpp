// The adapter documentation directory: the manifest text check and the
// resolution on disk, which must end strictly inside the adapter directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../store_test_support.hpp"
#include "vyn/store/serving/docs_dir.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Start of the refusal messages; the middle part is the adapter name that the tests pass in.
constexpr std::string_view prefix = "MANIFEST_DOCS_DIR_OUTSIDE:web-ui: ";

// This check looks at the text alone, so none of these directories has to exist. Backslashes count
// as separators and a drive letter makes a path absolute, whatever the platform.
TEST(DocsDir, TheTextCheck) {
    const std::string absolute = "adapter.docs_dir is adapter-relative and must not be absolute";
    const std::string parent =
        "adapter.docs_dir must not contain a parent-directory component (it leaves the adapter directory)";
    const std::string blank = "adapter.docs_dir must name a directory";
    // A parent component is refused wherever it stands, even in "docs/..", which would not leave
    // the directory. "." passes here and is refused only later, by resolve_docs_dir.
    const struct {
        std::string_view text;
        std::string want;  // empty: accepted
    } cases[] = {
        {"docs", ""},         {"./site/docs", ""},   {".", ""},
        {"a//b", ""},         {"site\\docs", ""},    {"", blank},
        {"  \t", blank},      {"../shared", parent}, {"..\\shared", parent},
        {"docs/..", parent},  {"a\\..\\b", parent},  {"C:\\docs", absolute},
        {"c:docs", absolute}, {"\\docs", absolute},  {"\\\\srv\\share", absolute},
        {"/docs", absolute},
    };
    for (const auto& c : cases) {
        auto got = check_docs_dir("web-ui", c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(got) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().text(), std::string(prefix) + c.want) << c.text;
            EXPECT_TRUE(got.error().is(std::errc::invalid_argument));
        }
    }
}

TEST(DocsDir, ResolutionEndsStrictlyInsideTheAdapterDirectory) {
    TempDir home;
    const Path adapter = home / "adapter";
    fs::create_directories(adapter / "site" / "docs");
    fs::create_directories(home / "elsewhere");
    std::ofstream(adapter / "README") << "r";
    // Two links with opposite targets: "out" leads away from the adapter directory, "in" to a
    // directory within it. What counts is where a link ends, not that it is a link.
    fs::create_directory_symlink(home / "elsewhere", adapter / "out");
    fs::create_directory_symlink(adapter / "site", adapter / "in");
    // Resolved paths have their links followed, and the temporary directory may itself lie behind
    // one. Expected values built from the plain adapter path could then fail to match.
    const Path canonical = fs::canonical(adapter);

    auto docs = resolve_docs_dir(adapter, "web-ui", "./site//docs");
    ASSERT_TRUE(docs) << docs.error().text();
    EXPECT_EQ(*docs, canonical / "site" / "docs");
    // A link that stays inside is followed.
    EXPECT_EQ(resolve_docs_dir(adapter, "web-ui", "in/docs"), canonical / "site" / "docs");

    const struct {
        const char* what;
        std::string_view text;
        // The path after links are followed, as the message shows it: for "out" that is the
        // elsewhere directory, not the link.
        Path resolved;
    } refused[] = {
        {"the adapter directory itself", ".", canonical},
        {"a file", "README", canonical / "README"},
        {"a link leading outside", "out", fs::canonical(home / "elsewhere")},
    };
    for (const auto& c : refused) {
        auto got = resolve_docs_dir(adapter, "web-ui", c.text);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().text(), std::string(prefix) + c.resolved.string() +
                                          " is not a directory inside the adapter directory")
            << c.what;
        EXPECT_TRUE(got.error().is(std::errc::invalid_argument)) << c.what;
    }

    auto missing = resolve_docs_dir(adapter, "web-ui", "nothing");
    ASSERT_FALSE(missing);
    // A missing directory keeps the system's own error code, so a caller can tell it from a
    // refused one, which gives invalid_argument.
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    // The elsewhere directory does exist next to the adapter, so this refusal comes from the text
    // check, which runs before the disk is consulted.
    auto checked_first = resolve_docs_dir(adapter, "web-ui", "../elsewhere");
    ASSERT_FALSE(checked_first);
    EXPECT_EQ(checked_first.error().text(), std::string(prefix) +
                                                "adapter.docs_dir must not contain a parent-directory "
                                                "component (it leaves the adapter directory)");
}

// A resolved path holds only for the moment it was resolved. Each call has to look at the disk
// again, because the same text can lead elsewhere later.
TEST(DocsDir, ALinkSwappedInAfterOneResolutionIsCaughtByTheNext) {
    TempDir home;
    const Path adapter = home / "adapter";
    fs::create_directories(adapter / "docs");
    fs::create_directories(home / "secret");
    ASSERT_TRUE(resolve_docs_dir(adapter, "web-ui", "docs"));
    // Works because docs is empty; the link then takes over its name.
    fs::remove(adapter / "docs");
    fs::create_directory_symlink(home / "secret", adapter / "docs");
    EXPECT_FALSE(resolve_docs_dir(adapter, "web-ui", "docs"));
}

}  // namespace
}  // namespace vyn::store
