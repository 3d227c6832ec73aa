// Endpoint shortcut scripts over a temporary folder: the exact content, the
// quoting of the id, and which existing files are rewritten or left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/picker/shortcut.hpp"
#include "vyn/cli/picker/shortcut_markers.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::picker::shortcut_test {
namespace {

namespace fs = std::filesystem;
using Kind = ShortcutOutcome::Kind;
using test_support::read_file;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(EndpointShortcut, ContentRunsGoWithTheIdQuotedWhenItMustBe) {
    const std::string marker(shortcut_marker_current);
    EXPECT_EQ(shortcut_content("th", "web-1"),
              "#!/bin/sh\n"
              "# " +
                  marker +
                  "\n"
                  "# th-web-1: take me to the `web-1` endpoint, whatever state it is in.\n"
                  "#   run from the project dir:  ./th-web-1.sh\n"
                  "exec vyn go web-1 \"$@\"\n");
    EXPECT_TRUE(shortcut_content("vyn", "\u65e5\u672c").ends_with("exec vyn go '\u65e5\u672c' \"$@\"\n"));
    EXPECT_EQ(shell_quote("a-b_c.d:e"), "a-b_c.d:e");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shortcut_file_name("vyn", "a"), "vyn-a.sh");
}

TEST(EndpointShortcut, ExistingFilesAreRewrittenOnlyWhenTheyAreOurs) {
    test_support::TempDir dir;
    const fs::path path = dir.path / "vyn-a.sh";
    const std::string content = shortcut_content("vyn", "a");

    EXPECT_EQ(write_endpoint_shortcut(dir.path, "vyn", "a"), (ShortcutOutcome{Kind::Written, path.string()}));
    EXPECT_EQ(read_file(path), content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Unchanged and current: rewritten to the same bytes.
    EXPECT_EQ(write_endpoint_shortcut(dir.path, "vyn", "a").kind, Kind::Updated);
    EXPECT_EQ(read_file(path), content);

    const std::string older(shortcut_marker_older), current(shortcut_marker_current);
    struct Case {
        const char* what;
        std::string before;
        Kind want;
    };
    const std::vector<Case> cases = {
        {"the older format only", "@echo off\r\nREM " + older + "\r\nvyn rc a\r\n", Kind::Upgraded},
        {"both markers", "x\n# " + older + "\n# " + current + "\n", Kind::Updated},
        {"the marker on the fourth line only", "a\nb\nc\n# " + current + "\n", Kind::Foreign},
        {"no marker", "#!/bin/sh\necho mine\n", Kind::Foreign},
    };
    for (const auto& c : cases) {
        write_text(path, c.before);
        EXPECT_EQ(write_endpoint_shortcut(dir.path, "vyn", "a").kind, c.want) << c.what;
        EXPECT_EQ(read_file(path), c.want == Kind::Foreign ? c.before : content) << c.what;
    }

    // A link at the path is never written through.
    const fs::path target = dir.path / "elsewhere";
    write_text(target, "# " + current + "\n");
    fs::remove(path);
    fs::create_symlink(target, path);
    EXPECT_EQ(write_endpoint_shortcut(dir.path, "vyn", "a").kind, Kind::Foreign);
    EXPECT_EQ(read_file(target), "# " + current + "\n");
}

TEST(EndpointShortcut, NamesThatWouldChangeThePathOrTheScriptAreRefused) {
    test_support::TempDir dir;
    for (const char* basename : {"../up", "a/b", ".", "  ", "x\ny"}) {
        const auto out = write_endpoint_shortcut(dir.path, basename, "a");
        EXPECT_EQ(out.kind, Kind::Failed) << basename;
        EXPECT_NE(out.text.find("not one safe file name"), std::string::npos) << out.text;
    }
    const auto bad_id = write_endpoint_shortcut(dir.path, "vyn", "a\nrm -rf ~");
    EXPECT_EQ(bad_id.kind, Kind::Failed);
    EXPECT_TRUE(fs::is_empty(dir.path));
    // A folder that cannot be written is the system's error.
    const auto missing = write_endpoint_shortcut(dir.path / "gone", "vyn", "a");
    EXPECT_EQ(missing.kind, Kind::Failed);
    EXPECT_EQ(shortcut_outcome_text(missing), "! shortcut write failed: " + missing.text);
    EXPECT_EQ(shortcut_outcome_text({Kind::Foreign, "/p/vyn-a.sh"}),
              "! refused: /p/vyn-a.sh exists and was not written by vyn (not overwritten)");
    EXPECT_EQ(shortcut_outcome_text({Kind::Upgraded, "/p"}),
              "\u2713 shortcut regenerated (it was a pre-`go` launcher): /p");
}

TEST(EndpointShortcut, AnAdapterThatDoesNotResolveNamesTheFileVyn) {
    test_support::TempDir home;
    test_support::ScopedEnv env("VYN_HOME", home.path.c_str());
    EXPECT_EQ(resolve_shortcut_basename("nosuch"), "vyn");
}

}  // namespace
}  // namespace vyn::cli::picker::shortcut_test
