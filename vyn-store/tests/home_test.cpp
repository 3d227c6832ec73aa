#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "vyn/store/home.hpp"

namespace vyn::store {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(Home, ResolutionOrder) {
    struct Case {
        std::optional<std::string> vyn_home, xdg, home;
        std::string expected;  // empty: resolution fails
    } cases[] = {
        {"/v", "/x", "/h", "/v"},
        {"rel/home", "/x", "/h", "rel/home"},  // used unchanged, not made absolute
        {"", "/x", "/h", "/x/vyn-core"},
        {"\xff\xfe", "/x", "/h", "/x/vyn-core"},  // not UTF-8 counts as absent
        {std::nullopt, "", "/h", "/h/.local/share/vyn-core"},
        {std::nullopt, "relative", "/h", "/h/.local/share/vyn-core"},
        {std::nullopt, std::nullopt, "/h", "/h/.local/share/vyn-core"},
        {std::nullopt, std::nullopt, "", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        auto put = [&](const char* name, const std::optional<std::string>& v) {
            v ? env.set(name, *v) : env.unset(name);
        };
        put("VYN_HOME", c.vyn_home);
        put("XDG_DATA_HOME", c.xdg);
        put("HOME", c.home);
        auto home = home_dir();
        if (c.expected.empty()) {
            ASSERT_FALSE(home);
            EXPECT_EQ(home.error().text(), "XDG_DATA_HOME or HOME must be set");
            EXPECT_FALSE(identity_dir()) << "getters fail as the home fails";
        } else {
            ASSERT_TRUE(home) << c.expected;
            EXPECT_EQ(home->string(), c.expected);
        }
    }
}

TEST(Home, FixedLayoutBelowTheHome) {
    EnvGuard env;
    env.set("VYN_HOME", "/h");
    using Getter = IoResult<Path> (*)();
    struct Row {
        Getter getter;
        const char* expected;
    } rows[] = {
        {identity_dir, "/h/identity"},
        {endpoint_root_dir, "/h/qavery"},
        {adapters_dir, "/h/adapters"},
        {tracked_dir, "/h/tracked"},
        {sessions_dir, "/h/sessions"},
        {engine_room_cwd_dir, "/h/engineroom/cwd"},
        {serve_snapshots_dir, "/h/serve/snapshots"},
        {serving_registry_path, "/h/serve/registry"},
        {epoch_path, "/h/identity/epoch"},
        {node_key_path, "/h/identity/node.key"},
        {notifs_db_path, "/h/identity/notifs.db"},
        {roster_path, "/h/identity/roster.json"},
        {subnet_path, "/h/identity/subnet.json"},
        {rotation_pending_path, "/h/identity/rotation-pending.json"},
        {visibility_path, "/h/identity/visibility.json"},
        {psyche_ops_dir, "/h/identity/psyche-ops"},
        {trust_dir, "/h/identity/trust"},
        {access_path, "/h/identity/trust/access.json"},
        {grants_path, "/h/identity/trust/grants.json"},
        {engine_room_path, "/h/identity/trust/engine-room.json"},
        {engine_room_gate_path, "/h/identity/trust/engine-room-gate.json"},
        {enrollments_path, "/h/identity/trust/enrollments.json"},
        {recent_outbound_path, "/h/identity/trust/recent-outbound.json"},
        {knocks_path, "/h/identity/trust/knocks.json"},
        {contacts_path, "/h/identity/trust/contacts.json"},
        {trust_warnings_dir, "/h/identity/trust/trust-warnings"},
        {seals_path, "/h/identity/trust/seals.json"},
        {seal_ceremony_gate_path, "/h/identity/trust/seal-ceremony-gate.json"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.getter()->string(), r.expected);
    EXPECT_EQ(service_dir("web.ui")->string(), "/h/services/web%2Eui");
    EXPECT_EQ(session_dir("abc:def")->string(), "/h/sessions/abc_def");
    EXPECT_EQ(session_empowerments_path("s1")->string(), "/h/sessions/s1/empowerments.json");
}

TEST(Home, SessionDirNameIsAlwaysOneSegmentBelowSessions) {
    std::pair<std::string, std::string> cases[] = {
        {"abc:def/ghi\\jkl", "abc_def_ghi_jkl"},
        {"plain-id", "plain-id"},
        {"", "_"},
        {".", "_."},
        {"..", "_.."},
        {"../..", ".._.."},
        {std::string("a\0b", 3), "a_b"},
        {"...", "..."},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(session_dir_name(id), name);
        Path dir = session_dir_in("/h", id);
        EXPECT_EQ(dir.parent_path(), Path("/h/sessions")) << id;
        EXPECT_EQ(session_empowerments_path_in("/h", id), dir / "empowerments.json");
    }
}

TEST(Home, ServiceFileNames) {
    std::pair<std::string, std::string> cases[] = {
        {"web.ui", "web%2Eui"}, {"my svc", "my%20svc"},     {"aux", "%61ux"}, {"Lpt3", "%4Cpt3"},
        {"COM10", "COM10"},     {"con.txt", "con%2Etxt"},   {"é", "%C3%A9"},  {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},       {"ok-name_1", "ok-name_1"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(service_file_name(in), out) << in;
    EXPECT_TRUE(is_reserved_device_name("nul"));
    EXPECT_TRUE(is_reserved_device_name("com9"));
    EXPECT_FALSE(is_reserved_device_name("COM0"));
    EXPECT_FALSE(is_reserved_device_name("LPT10"));
    EXPECT_FALSE(is_reserved_device_name("COM"));
}

TEST(Home, AdapterNameRule) {
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "c:", "a b", "line\n", "tab\t", "nbsp\u00a0x",
                            "ideo\u3000", "c1\u0085", "\xff"}) {
        auto r = check_adapter_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "adapter name must be a single safe path segment");
        EXPECT_TRUE(r.error().is(std::errc::invalid_argument));
    }
    for (std::string good : {"con", "a.b", "...", "a*b", "名前"})
        EXPECT_TRUE(check_adapter_name(good)) << good;
    EXPECT_EQ(adapter_web_dir_in("/h", "x")->string(), "/h/adapters/x/web");
    EXPECT_FALSE(adapter_web_dir_in("/h", ".."));
}

TEST(Home, AdapterWebRootIsCreatedOnceAndProvedUnredirected) {
    TempDir tmp;
    Path home = tmp / "home";
    auto first = adapter_web_root(home / "adapters", "demo");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, home / "adapters" / "demo" / "web");
    EXPECT_TRUE(std::filesystem::is_directory(*first));
    EXPECT_EQ(testing::mode_of(home), 0700u);
    auto second = adapter_web_root(home / "adapters", "demo");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    auto resolved = resolve_adapter_web_root(home, "demo");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, std::filesystem::canonical(*first));

    // A bad name touches nothing.
    EXPECT_FALSE(adapter_web_root(tmp / "other" / "adapters", "a/b"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "other"));
}

TEST(Home, AdapterWebRootRefusesLinksAndFilesInItsPlace) {
    TempDir tmp;
    Path home = tmp / "home";
    std::filesystem::create_directories(home / "adapters");
    std::filesystem::create_directories(tmp / "elsewhere" / "web");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", home / "adapters" / "linked");
    const std::string redirected = "adapter web root is redirected outside its core-owned path: ";

    auto made = adapter_web_root(home / "adapters", "linked");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), redirected + (home / "adapters" / "linked").string());
    auto resolved = resolve_adapter_web_root(home, "linked");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), redirected + (home / "adapters" / "linked" / "web").string());

    std::filesystem::create_directories(home / "adapters" / "filed");
    { std::ofstream(home / "adapters" / "filed" / "web") << "x"; }
    auto filed = adapter_web_root(home / "adapters", "filed");
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error().text(), redirected + (home / "adapters" / "filed" / "web").string());

    EXPECT_FALSE(resolve_adapter_web_root(home, "missing")) << "a missing web root is the system's error";
}

}  // namespace
}  // namespace vyn::store
