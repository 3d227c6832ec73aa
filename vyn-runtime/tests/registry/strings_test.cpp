// `[strings]`: the pointer rule in both path syntaxes, values read back with
// the adapter keys filled, and setting values in a local profile.
#include <cstdlib>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "vyn/runtime/profile/overlay.hpp"
#include "vyn/runtime/registry/strings.hpp"

namespace vyn::runtime::registry {
namespace {

using namespace testing;

// The scratch directory is empty, so these answers rest on the pointer's text and not on what
// exists. Backslashes and drive letters are judged on every platform, so a manifest is refused
// alike wherever it is read.
TEST(StringsPointer, RefusesAbsoluteAndEscapingPointersInEitherSyntax) {
    vyn::testing::ScratchDir d;
    // "C:x" has no separator after the drive and is still refused. "a/../b" would end inside the
    // directory, yet a `..` part is refused wherever it stands, without working out where the path
    // leads.
    for (const char* p : {"", "/x", "\\x", "\\\\server\\share\\x", "C:\\x", "C:x", "c:/x", "..", "a/../b",
                          "a\\..\\b", "..\\x", "a/.."}) {
        auto r = resolve_strings_pointer(d.path(), p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(),
                  "pointer '" + std::string(p) +
                      "' must be a relative path inside the strings/ dir (no absolute paths, no `..` "
                      "traversal)");
    }
    // Two dots count only as a whole path part, so "..x.md" and "a..b" pass.
    for (const char* p : {"intro.md", "./intro.md", "sub/x.md", "..x.md", "a..b"})
        EXPECT_EQ(resolve_strings_pointer(d.path(), p), d.path() / p) << p;
}

TEST(StringsPointer, ALinkLeavingTheDirectoryIsRefused) {
    vyn::testing::ScratchDir d;
    write_text(d / "outside.md", "secret");
    write_text(d / "strings/inside.md", "fine");
    // The pointer "out.md" is harmless as text; only following the link shows that it leaves
    // strings/.
    fs::create_symlink(d / "outside.md", d / "strings/out.md");
    fs::create_symlink("inside.md", d / "strings/alias.md");
    EXPECT_FALSE(resolve_strings_pointer(d / "strings", "out.md"));
    // The link's target comes back, not the link, hence the comparison with a canonical path.
    EXPECT_EQ(resolve_strings_pointer(d / "strings", "alias.md"), fs::canonical(d / "strings/inside.md"));

    proto::StringSink warnings;
    // The reader turns the refusal into a warning and gives no text.
    EXPECT_FALSE(read_strings_file(d / "strings", "out.md", warnings));
    EXPECT_TRUE(warnings.str().starts_with("STRINGS_FILE_SKIP: pointer 'out.md' leads outside its directory"))
        << warnings.str();
}

// Registers "demo" with a fixed node name for {node}. The variable belongs to the whole process,
// so the destructor takes it away again and later tests do not see it.
struct StringsHome : RegistryHome {
    StringsHome() {
        ::setenv("COMPUTERNAME", "node7", 1);
        src = source("demo", harness_manifest("demo", R"([strings]
intro = { file = 'intro.md' }
plain = "{adapter_name} on {node} from {adapter_dir}, {other} {"
pair = { file = 'intro.md', note = '{adapter_name}' }
list = ['{adapter_name}', 3]
)"));
        write_text(src / "strings/intro.md", "{adapter_name}@{node} {other}\n");
        must_add(src);
    }
    ~StringsHome() { ::unsetenv("COMPUTERNAME"); }
    fs::path src;
};

TEST(StringsGet, ValuesComeBackWithTheAdapterKeysFilled) {
    StringsHome h;
    // The expected side is parsed as TOML and compared as a value, so types count: the 3 in the
    // list must still be an integer.
    const auto expect = [&](const char* key, const std::string& toml) {
        auto v = registry_get_string(h.adapters, "demo", key, h.warnings);
        ASSERT_TRUE(v) << v.error().text();
        ASSERT_TRUE(*v) << key;
        EXPECT_EQ(**v, *manifest::parse_toml_value("v = " + toml)->get("v")) << key;
    };
    expect("intro", "'''demo@node7 {other}\n'''");
    // {adapter_dir} gives the source tree, not the copy under the adapters directory. An unknown
    // key and a lone brace stay as written.
    expect("plain", "'demo on node7 from " + h.src.string() + ", {other} {'");
    // A table is a file pointer only when `file` is its sole key. With `note` beside it, it stays
    // a table and intro.md is not read.
    expect("pair", "{ file = 'intro.md', note = 'demo' }");
    expect("list", "['demo', 3]");
    // A key that is not there is a success without a value, and it does not warn.
    EXPECT_FALSE(*registry_get_string(h.adapters, "demo", "nothing.here", h.warnings));
    EXPECT_EQ(h.warnings.str(), "");
}

TEST(StringsGet, UnusablePointersWarnAndGiveNothing) {
    StringsHome h;
    // A copy edited after registration, past the registration check.
    write_text(
        h.adapters / "demo/manifest.toml",
        harness_manifest("demo", "[strings]\nbad = { file = '../x.md' }\ngone = { file = 'gone.md' }\n"));
    auto bad = registry_get_string(h.adapters, "demo", "bad", h.warnings);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(*bad);
    auto gone = registry_get_string(h.adapters, "demo", "gone", h.warnings);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    // Both calls succeed without a value. The first pointer fails the text rule; the second passes
    // it and fails at opening the file, in the strings/ directory beside the copied manifest.
    EXPECT_EQ(
        h.warnings.str(),
        "STRINGS_FILE_SKIP: pointer '../x.md' must be a relative path inside the strings/ dir (no absolute "
        "paths, no `..` traversal)\nSTRINGS_FILE_SKIP: cannot read string file " +
            (h.adapters / "demo/strings/gone.md").string() + " (No such file or directory)\n");
}

TEST(StringsGet, ALocalProfilesPointerReadsBesideTheProfile) {
    StringsHome h;
    // The profile is accepted before mine.md exists. Its `intro` replaces the manifest's own, and
    // the pointer is looked up in profiles/ instead of strings/.
    ASSERT_TRUE(registry_write_local_profile(h.adapters, "demo", "mine",
                                             "[strings]\nintro = { file = 'mine.md' }\n"));
    write_text(h.adapters / "demo/profiles/mine.md", "mine {adapter_name}");
    auto v = registry_get_string(h.adapters, "demo:mine", "intro", h.warnings);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(string_value_text(**v), "mine demo");
}

TEST(StringsSet, SetsPlainTextInAnExistingLocalProfile) {
    StringsHome h;
    // Setting a value never creates the profile; it has to exist first.
    EXPECT_EQ(registry_set_string(h.adapters, "demo", "mine", "ui.title", "T").error().text(),
              "local profile not found: mine");
    // A text with nothing but a comment is a valid profile that changes nothing.
    ASSERT_TRUE(registry_write_local_profile(h.adapters, "demo", "mine", "# mine\n"));
    ASSERT_TRUE(registry_set_string(h.adapters, "demo", "mine", "ui.title", "Hello {adapter_name}"));
    auto v = registry_get_string(h.adapters, "demo:mine", "ui.title", h.warnings);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(string_value_text(**v), "Hello demo");
    // The path splits at its dots into 'a', '' and 'b', and the empty middle part is refused.
    EXPECT_EQ(registry_set_string(h.adapters, "demo", "mine", "a..b", "x").error().text(),
              "manifest invalid: manifest invalid: invalid key path 'a..b': empty segment");
}

}  // namespace
}  // namespace vyn::runtime::registry
