/*
 * Checks how an endpoint id becomes a directory under a root, and how the small files in such a
 * directory are read. The id's suffix decides whether it is top-level or nested under a parent,
 * and the id is validated before it is joined to a path. Further tests cover the activity file
 * with its idle marker, a message that is left once and taken once, and the listings that find
 * endpoints by the files they hold. The tests work on plain files in temporary directories.
 */
#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "vyn/store/endpoint_dir.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

// The default content is an empty JSON object, since the listing tests need the file only to
// exist.
void touch(const Path& p, const std::string& content = "{}") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// Only the last suffix counts, and it needs a non-empty name before it: -psyche, or -w followed by
// digits alone. So "a-w1-w2" is a worker whose parent is "a-w1", and that parent's directory sits
// directly under the root although its own id is a worker's.
TEST(EndpointDir, NestedKindsAndDirectories) {
    struct Case {
        const char* id;
        NestedKind kind;
        std::optional<std::string> parent;
        const char* dir;
    } cases[] = {
        {"alpha", NestedKind::TopLevel, std::nullopt, "/r/alpha"},
        {"alpha-w12", NestedKind::Worker, "alpha", "/r/alpha/nested/alpha-w12"},
        {"alpha-psyche", NestedKind::Psyche, "alpha", "/r/alpha/nested/alpha-psyche"},
        {"-psyche", NestedKind::TopLevel, std::nullopt, "/r/-psyche"},
        {"-w3", NestedKind::TopLevel, std::nullopt, "/r/-w3"},
        {"alpha-w", NestedKind::TopLevel, std::nullopt, "/r/alpha-w"},
        {"alpha-w1x", NestedKind::TopLevel, std::nullopt, "/r/alpha-w1x"},
        {"a-w1-w2", NestedKind::Worker, "a-w1", "/r/a-w1/nested/a-w1-w2"},
        {"a-w3-psyche", NestedKind::Psyche, "a-w3", "/r/a-w3/nested/a-w3-psyche"},
        {"a-psyche-w3", NestedKind::Worker, "a-psyche", "/r/a-psyche/nested/a-psyche-w3"},
        {"a-w007", NestedKind::Worker, "a", "/r/a/nested/a-w007"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nested_kind(c.id), c.kind) << c.id;
        EXPECT_EQ(is_nested_kind(c.kind), c.parent.has_value()) << c.id;
        EXPECT_EQ(nested_parent_id(c.id, c.kind), c.parent) << c.id;
        EXPECT_EQ(endpoint_dir_in("/r", c.id)->string(), c.dir) << c.id;
    }
    // When the kind passed in does not fit the id's suffix, there is no parent to give.
    EXPECT_EQ(nested_parent_id("alpha", NestedKind::Psyche), std::nullopt);
    EXPECT_EQ(nested_parent_id("alpha-psyche", NestedKind::Worker), std::nullopt);
    EXPECT_EQ(endpoint_dir_in("/r", "top", "other")->string(), "/r/top")
        << "a top-level id ignores the parent";
    // For a nested id the parent passed in replaces the one derived from the name: "x-w1" goes
    // under boss, not x.
    EXPECT_EQ(endpoint_dir_in("/r", "x-w1", "boss")->string(), "/r/boss/nested/x-w1");
}

TEST(EndpointDir, IdsAreCheckedBeforeTheyBecomePathSegments) {
    // The explicit length of 3 keeps the zero byte inside the string; without it the id would end
    // at "a" and be valid. The run of 65 letters is refused for its length alone.
    for (const std::string& bad : std::vector<std::string>{"", "..", ".", "a/b", "../x-w1", "a.b",
                                                           std::string(65, 'a'), std::string("a\0b", 3)}) {
        auto dir = endpoint_dir_in("/r", bad);
        ASSERT_FALSE(dir) << bad;
        EXPECT_TRUE(dir.error().is(std::errc::invalid_argument));
        EXPECT_TRUE(dir.error().text().starts_with("invalid endpoint id: ")) << dir.error().text();
    }
    EXPECT_FALSE(endpoint_dir_in("/r", "x-w1", "..")) << "the parent passed in is checked too";
    EXPECT_FALSE(shells_dir_in("/r", "../x"));
    EXPECT_FALSE(shell_entry_path("/r", "owner", ".."));
    // A shell entry name may contain a dot, which an endpoint id may not, but ".." is still
    // refused.
    EXPECT_EQ(shell_entry_path("/r", "owner", "s1.json")->string(), "/r/owner/shells/s1.json");
    // A listing has no error to return, so an invalid id gives an empty list.
    EXPECT_TRUE(nested_child_dirs("/r", "..").empty());

    testing::EnvGuard env;
    // Without an explicit root, the paths start at the qavery directory under VYN_HOME.
    env.set("VYN_HOME", "/h");
    EXPECT_EQ(endpoint_info_path("a-w2")->string(), "/h/qavery/a/nested/a-w2/info.json");
    EXPECT_EQ(endpoint_spool_db_path("a")->string(), "/h/qavery/a/spool.db");
    EXPECT_EQ(endpoint_idle_marker_path("a")->string(), "/h/qavery/a/.idle");
    EXPECT_EQ(endpoint_ready_path("a")->string(), "/h/qavery/a/ready");
    EXPECT_EQ(endpoint_echo_edge_path("a")->string(), "/h/qavery/a/.echo-edge");
    EXPECT_EQ(endpoint_more_done_path("a")->string(), "/h/qavery/a/.more-done");
}

// The idle marker alone decides the state. The time in the activity file is used only when its
// word agrees with the marker: "idle 500" without a marker means busy with no known start. Any
// word other than exactly "idle" counts as busy, which is why "Idle 5" gives 5 when there is no
// marker.
TEST(EndpointDir, ActivityAgreesWithTheIdleMarker) {
    TempDir dir;
    struct Case {
        std::optional<std::string> activity;
        bool idle_marker;
        std::optional<std::uint64_t> since;
    } cases[] = {
        {"idle 500", true, 500},
        {"idle 500", false, std::nullopt},
        {"busy 500", false, 500},
        {"busy 500", true, std::nullopt},
        {"idle", true, std::nullopt},
        {"idle -5", true, std::nullopt},
        {"idle 12x", true, std::nullopt},
        {" \n busy  +7 \n", false, 7},
        {std::nullopt, false, std::nullopt},
        {"Idle 5", false, 5},
    };
    for (const auto& c : cases) {
        // Both files are removed before each case, because a case may leave out either one and
        // would otherwise see the previous case's file.
        std::filesystem::remove(dir / ".activity");
        std::filesystem::remove(dir / ".idle");
        if (c.activity) touch(dir / ".activity", *c.activity);
        if (c.idle_marker) touch(dir / ".idle", "");
        EXPECT_EQ(endpoint_activity(dir.path()), (EndpointActivity{c.idle_marker, c.since}))
            << c.activity.value_or("<none>");
        EXPECT_EQ(activity_word(dir.path()), c.idle_marker ? "idle" : "busy");
    }
    write_activity(dir.path(), true, 1234);
    EXPECT_EQ(slurp(dir / ".activity"), "idle 1234");
    write_activity(dir / "missing", false, 1);  // ignored
}

TEST(EndpointDir, BoundaryEchoIsLeftOnceAndTakenOnce) {
    TempDir dir;
    leave_boundary_echo(dir.path(), "  first \n");
    // A second message does not replace one still waiting, so the take below returns the first,
    // trimmed. Taking it removes it, and the next take finds nothing.
    leave_boundary_echo(dir.path(), "second");
    EXPECT_EQ(take_boundary_echo(dir.path()), "first");
    EXPECT_EQ(take_boundary_echo(dir.path()), std::nullopt);

    leave_boundary_echo(dir.path(), " \n\t ");
    EXPECT_EQ(take_boundary_echo(dir.path()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / ".boundary-echo")) << "a blank echo is removed";

    // This byte is not valid UTF-8. The text cannot be returned, and unlike a blank message it is
    // not deleted.
    touch(dir / ".boundary-echo", "\xff");
    EXPECT_EQ(take_boundary_echo(dir.path()), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir / ".boundary-echo")) << "unreadable text stays";
}

TEST(EndpointDir, Listings) {
    TempDir tmp;
    Path root = tmp / "qavery";
    touch(root / "alpha" / "info.json");
    touch(root / "alpha" / "nested" / "alpha-w1" / "info.json");
    // This directory has a custody file but no info.json, so the endpoint listing leaves it out
    // while the child listing includes it.
    touch(root / "alpha" / "nested" / "alpha-psyche" / "psyche-custody.json");
    touch(root / "alpha" / "nested" / "alpha-w2" / "info.json");
    touch(root / "alpha" / "nested" / "alpha-w2" / "psyche-custody.json");
    std::filesystem::create_directories(root / "alpha" / "nested" / "empty");
    touch(root / "bare" / "nested" / "bare-w1" / "info.json");  // parent without info.json
    touch(root / "beta" / "info.json");
    touch(tmp / "outside" / "info.json");
    // Both links lead to a directory that does hold an info.json, so a listing that followed links
    // would report them.
    std::filesystem::create_directory_symlink(tmp / "outside", root / "linked");
    std::filesystem::create_directory_symlink(tmp / "outside", root / "alpha" / "nested" / "alpha-w9");

    auto all = list_endpoint_dirs(root);
    // The order of this listing is not relied on, so it is sorted here. The ids and the nested
    // children below are compared as returned, so their order is part of the check.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<Path>{root / "alpha", root / "alpha/nested/alpha-w1",
                                      root / "alpha/nested/alpha-w2", root / "bare/nested/bare-w1",
                                      root / "beta"}));
    auto alpha_at = std::find(all.begin(), all.end(), root / "alpha");
    EXPECT_NE(alpha_at, all.end());

    // "bare" has no info.json and is not an id, although its worker appears in the full listing
    // above.
    EXPECT_EQ(endpoint_ids_in(root), (std::vector<std::string>{"alpha", "beta"}));
    // This variant tells a missing root apart from one without endpoints; the plain one gives an
    // empty list for both.
    EXPECT_EQ(try_endpoint_ids_in(tmp / "nope"), std::nullopt);
    EXPECT_TRUE(endpoint_ids_in(tmp / "nope").empty());
    EXPECT_TRUE(list_endpoint_dirs(tmp / "nope").empty());

    // The empty directory and the link are left out. "alpha-w2" also holds a custody file and is
    // still marked false, so that file alone does not set the flag.
    EXPECT_EQ(nested_child_dirs(root, "alpha"),
              (std::vector<NestedChild>{{root / "alpha/nested/alpha-psyche", true},
                                        {root / "alpha/nested/alpha-w1", false},
                                        {root / "alpha/nested/alpha-w2", false}}));
}

}  // namespace
}  // namespace vyn::store
