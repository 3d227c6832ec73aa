/*
 * Checks the rules that decide whether an endpoint is hidden in a subnet or synced into it, and
 * the JSON file that holds them. An override for one endpoint in one subnet comes first, then the
 * endpoint's own default, then the fallback given by the subnet. The view test combines the subnet
 * file, the visibility file and the endpoint directories under one home. A visibility file that
 * cannot be read loads as an empty store, so several tests check that it is never saved over.
 */
#include "vyn/store/visibility.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store::visibility_test {
namespace {

using testing::slurp;
using testing::TempDir;

// Opening for output without append truncates, so a second call on the same path replaces the
// whole text.
void write(const Path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(Visibility, HiddenAndSyncTests) {
    VisibilityStore s;
    // With nothing stored, the last argument alone decides.
    EXPECT_FALSE(visibility_is_hidden(s, "e", "s", false));
    EXPECT_TRUE(visibility_is_hidden(s, "e", "s", true));
    s.default_hide["e"] = true;
    s.overrides["e"]["s"] = false;
    EXPECT_FALSE(visibility_is_hidden(s, "e", "s", true));  // an override beats every rule
    EXPECT_TRUE(visibility_is_hidden(s, "e", "t", false));  // not in another subnet
    // An override also works towards hiding, and only in the subnet it names: "f" is hidden in "s"
    // but stays visible in "t".
    s.overrides["f"]["s"] = true;
    EXPECT_TRUE(visibility_is_hidden(s, "f", "s", false));
    EXPECT_FALSE(visibility_is_hidden(s, "f", "t", false));

    EXPECT_FALSE(visibility_syncs_into(s, "g", "s", false));  // visible, no sync list
    // Syncing needs both a listing and visibility. "f" is listed for "s" and "t" but hidden in
    // "s", so only "t" passes; "T" fails because case counts.
    s.sync_subnets["f"] = {"s", "t"};
    EXPECT_FALSE(visibility_syncs_into(s, "f", "s", false));  // hidden though listed
    EXPECT_TRUE(visibility_syncs_into(s, "f", "t", false));
    EXPECT_FALSE(visibility_syncs_into(s, "f", "T", false));
}

TEST(Visibility, AccessorsAndForget) {
    VisibilityStore s;
    // The result tells whether there was anything to forget, and a call that finds nothing must
    // leave the store unchanged.
    EXPECT_FALSE(visibility_forget_endpoint(s, "e"));
    EXPECT_EQ(s, VisibilityStore{});
    visibility_set_sync_list(s, "e", {"a"});
    s.overrides["e"]["a"] = true;
    EXPECT_EQ(visibility_sync_list(s, "e"), std::vector<std::string>{"a"});
    EXPECT_EQ(visibility_override(s, "e", "a"), true);
    // No override is a separate answer from false, which would mean that the endpoint is
    // explicitly shown.
    EXPECT_EQ(visibility_override(s, "e", "b"), std::nullopt);
    EXPECT_FALSE(visibility_default_hide(s, "e"));
    EXPECT_TRUE(visibility_forget_endpoint(s, "e"));
    // Equality with a new store means that forgetting leaves no empty entry for "e" behind in any
    // of the maps.
    EXPECT_EQ(s, VisibilityStore{});
}

TEST(Visibility, FileFormat) {
    TempDir home;
    const auto file = home / "identity" / "visibility.json";
    ASSERT_TRUE(visibility_save_at(VisibilityStore{}, file));
    EXPECT_EQ(slurp(file), "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {}\n}");

    // Absent sections read as empty, and the unknown key is dropped by the next save. The keys
    // come in as "b", "a" and go out sorted, and the empty list of "a" is kept.
    write(file, R"({"sync_subnets":{"b":["x"],"a":[]},"extra":1})");
    auto s = visibility_load_at(file);
    EXPECT_TRUE(s.default_hide.empty());
    EXPECT_TRUE(s.overrides.empty());
    EXPECT_EQ(s.sync_subnets.size(), 2u);
    ASSERT_TRUE(visibility_save_at(s, file));
    EXPECT_EQ(slurp(file),
              "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {\n"
              "    \"a\": [],\n    \"b\": [\n      \"x\"\n    ]\n  }\n}");

    // Missing and corrupt files read as an empty store, but the corrupt one is
    // never replaced by a save or an update: they would drop what it held.
    EXPECT_EQ(visibility_load_at(home / "none.json"), VisibilityStore{});
    write(file, "{oops");
    EXPECT_EQ(visibility_load_at(file), VisibilityStore{});
    // The store passed in is the empty one the load just returned, so nothing in it hints at the
    // damage. The save has to look at the file on disk to refuse.
    auto saved = visibility_save_at(visibility_load_at(file), file);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(file.string() + " exists but does not parse"), std::string::npos)
        << saved.error();
    EXPECT_FALSE(visibility_update_at(file, [](VisibilityStore& v) { v.default_hide["e"] = true; }));
    EXPECT_EQ(slurp(file), "{oops");
}

TEST(Visibility, AFileThatCannotBeReadIsNeverSavedOver) {
    TempDir home;
    const auto file = home / "identity" / "visibility.json";
    // The byte 0xFF never occurs in UTF-8. It sits in a key the store does not use, yet the whole
    // file is refused and even the well-formed default_hide entry is not loaded.
    write(file, "{\"default_hide\":{\"e\":true},\"cwd\":\"\xFF\"}");  // not valid text
    auto s = visibility_load_at(file);
    EXPECT_TRUE(s.default_hide.empty());
    s.default_hide["new"] = true;
    auto saved = visibility_save_at(s, file);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(file.string()), std::string::npos) << saved.error();
    EXPECT_NE(slurp(file).find("\xFF"), std::string::npos);
    // An update fails here even when its callback changes nothing.
    EXPECT_FALSE(visibility_update_at(file, [](VisibilityStore&) {}));

    // Root may read a file whatever its mode, so taking the permissions away would prove nothing
    // when running as root.
    if (::geteuid() != 0) {
        write(file, R"({"default_hide":{"e":true}})");
        ::chmod(file.c_str(), 0);
        EXPECT_FALSE(visibility_save_at(visibility_load_at(file), file));
        ::chmod(file.c_str(), 0600);
        // Once the file is readable again its old entry is still there, so the refused save did
        // not touch it.
        EXPECT_EQ(visibility_load_at(file).default_hide.at("e"), true);
    }
}

TEST(Visibility, LockedUpdatesFromManyProcessesAllSurvive) {
    TempDir home;
    const auto file = home / "identity" / "visibility.json";
    constexpr int processes = 4, updates = 10;
    // The keys run from "0-0" to "3-9" without overlap, so 4 * 10 = 40 entries must remain.
    // Updates that loaded the same state and saved in turn would lose some.
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        bool ok = true;
        for (int u = 0; u < updates; ++u) {
            // After a first failure the remaining updates are skipped and the child reports false.
            ok = ok && visibility_update_at(file, [&](VisibilityStore& s) {
                           s.default_hide[std::to_string(p) + "-" + std::to_string(u)] = true;
                       }).has_value();
        }
        return ok;
    }));
    EXPECT_EQ(visibility_load_at(file).default_hide.size(), std::size_t{processes * updates});
}

TEST(VisibilityView, ResolvesPerSubnet) {
    TempDir home;
    // Only "quiet" hides new endpoints; "open" leaves the flag out, which reads as false.
    write(home / "identity" / "subnet.json",
          R"({"subnets":[{"name":"quiet","seed_hex":"","epoch":1,"created":"0","hide_new_endpoints":true},)"
          R"({"name":"open","seed_hex":"","epoch":1,"created":"0"}]})");
    // A directory here makes an endpoint local. "theirs" and "theirs-hidden" get none, so the view
    // treats them as belonging to another node.
    write(home / "qavery" / "mine" / "info.json", "{}");
    write(home / "qavery" / "shown" / "info.json", "{}");
    write(
        home / "identity" / "visibility.json",
        R"({"overrides":{"shown":{"quiet":false},"theirs-hidden":{"quiet":true}},"default_hide":{"mine":true}})");
    auto view = visibility_view_load_in(home.path());
    ASSERT_TRUE(view.local_ids);
    // Both subnets have an entry, including the one whose flag is absent.
    EXPECT_EQ(view.hide_new.size(), 2u);
    struct Case {
        const char* subnet;
        const char* endpoint;
        bool hidden;
    };
    // The override of "shown" names only "quiet", so in "open" it falls through to that subnet's
    // flag, which is false. A subnet missing from the file hides nothing by itself.
    const std::vector<Case> cases = {
        {"quiet", "mine", true},           // local, the subnet hides new endpoints
        {"quiet", "shown", false},         // an override shows it
        {"quiet", "theirs", false},        // another node's endpoint: never hidden by default rules
        {"quiet", "theirs-hidden", true},  // unless an override hides it
        {"open", "mine", true},            // its default
        {"open", "shown", false},         {"unknown", "shown", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibility_view_hides(view, c.subnet, c.endpoint), c.hidden)
            << c.subnet << "/" << c.endpoint;

    // An endpoint root that cannot be listed: every endpoint is judged as a local one.
    std::filesystem::remove_all(home / "qavery");
    // A plain file in place of the directory makes the listing fail, which differs from a listing
    // that finds no endpoints.
    write(home / "qavery", "not a directory");
    view = visibility_view_load_in(home.path());
    EXPECT_FALSE(view.local_ids);
    // The table above has this same pair as visible. Without a list of local endpoints the
    // subnet's flag applies to it, so the doubt is settled towards hiding.
    EXPECT_TRUE(visibility_view_hides(view, "quiet", "theirs"));
}

}  // namespace
}  // namespace vyn::store::visibility_test
