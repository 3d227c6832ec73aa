// The context sync between two real daemons of the built binary on loopback,
// in one subnet whose rosters list both and where the agent "bob" syncs into
// the subnet on both nodes: a context written on A reaches B's store when B's
// pump pulls ("sync-pull-now"), B asking for it because its registry lists
// A's bob; then an edit of the same entry on both ends, neither superseding
// the other, is kept on each end with the other's version beside it as a
// conflict copy, and each pump reports the conflict.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "two_daemons.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/context/sync_merge.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::context_sync_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Registry and notification passes come quickly; sync passes only when asked for.
const std::string pump_config = R"({"relay": "disabled", "registry_pump_period_ms": 500,
    "notif_pump_period_ms": 500, "sync_pull_period_ms": 3600000})";

std::string entry(std::string_view vector, std::string_view body) {
    store::EntryProvenance p;
    p.source = store::ProvenanceSource::Direct;
    p.routed_at_ms = 5;
    p.vector = store::vector_parse(vector);
    return store::provenance_render(p) + "\n" + std::string(body);
}

store::ContextStore context_of(const std::filesystem::path& home) {
    auto opened = store::context_store_open(store::tracked_dir_in(home));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened.value_or(store::ContextStore{});
}

void write_bob(const std::filesystem::path& home, const std::string& text) {
    const auto context = context_of(home);
    auto path = store::context_live_context_path(context, "bob");
    ASSERT_TRUE(path) << path.error().text();
    std::ofstream(*path, std::ios::binary) << text;
    auto committed = store::context_commit_agent(context, "bob", "edit bob");
    ASSERT_TRUE(committed) << committed.error().text();
}

// bob's live context on the branch in `home`'s store, as committed.
std::string committed_bob(const std::filesystem::path& home) {
    auto text = store::branch_store_read_file(context_of(home).branches, "a-bob", "live-context.md");
    return text && *text ? **text : std::string();
}

std::vector<std::string> conflict_copies(const std::filesystem::path& home) {
    std::vector<std::string> out;
    for (const auto& copy : store::context_list_conflicts(store::context_agent_worktree(store::tracked_dir_in(home), "bob")))
        out.push_back(test_support::read_file(copy));
    return out;
}

bool registry_lists(const std::filesystem::path& home, const std::string& endpoint, const std::string& node) {
    auto registry = net::registry::subnet_registry_from_text(
        test_support::read_file(store::registry_dir_path_in(home) / "lab.json"));
    if (!registry) return false;
    auto it = registry->by_id.find(endpoint);
    if (it == registry->by_id.end()) return false;
    for (const auto& instance : it->second)
        if (instance.node == node) return true;
    return false;
}

// What `home`'s brain said of its pump passes, pulls, conflicts, served sync
// streams and its own respawns: the lines that tell why a pull never came,
// where the whole log would be cut short by the runner before them. The last
// 300 are kept, with the count of those left out.
std::string sync_story(std::string_view node, const std::filesystem::path& home) {
    std::vector<std::string> kept;
    std::istringstream all(test::logs_of(home));
    for (std::string line; std::getline(all, line);)
        for (const char* word : {"PUMP", "SYNC_", "family=sync", "DISPATCH:", "BRAIN_"})
            if (line.find(word) != std::string::npos) {
                kept.push_back(std::move(line));
                break;
            }
    constexpr std::size_t shown = 300;
    std::string out = fmt::format("---- the sync story of {} ({} lines", node, kept.size());
    const std::size_t from = kept.size() > shown ? kept.size() - shown : 0;
    out += from ? fmt::format(", the first {} left out)\n", from) : std::string(")\n");
    for (std::size_t k = from; k < kept.size(); ++k) out += kept[k] + "\n";
    return out;
}

void pull_now(const std::filesystem::path& home) {
    std::ofstream(store::identity_dir_in(home) / "sync-pull-now") << "";
}

TEST(ContextSyncDaemons, AContextReachesThePeerAndConcurrentEditsAreKeptOnBothEnds) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, pump_config));
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, pump_config));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex, b_node = *b_status.node_id_hex;
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        {
            test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            auto ready = test::run_vyn({"ready", "bob", "--once"});
            ASSERT_EQ(ready.exit_code, 0) << ready.err;
        }
        for (const auto* home : {&a.home(), &b.home()})
            ASSERT_TRUE(store::visibility_update_at(store::visibility_path_in(*home), [](store::VisibilityStore& v) {
                v.sync_subnets["bob"] = {"lab"};
            }));

        // Written on A only; B has no branch of bob's and learns of him from its registry.
        ASSERT_NO_FATAL_FAILURE(write_bob(a.home(), entry("A:1", "written on A")));
        ASSERT_TRUE(eventually([&] { return registry_lists(b.home(), "bob", a_node); }, 90s))
            << test::logs_of(b.home());
        pull_now(b.home());
        EXPECT_TRUE(eventually([&] { return committed_bob(b.home()) == entry("A:1", "written on A"); }, 90s))
            << sync_story("B", b.home()) << sync_story("A", a.home());
        EXPECT_TRUE(conflict_copies(b.home()).empty());

        // Both ends edit the entry; neither vector supersedes the other.
        ASSERT_NO_FATAL_FAILURE(write_bob(a.home(), entry("A:2", "A's second edit")));
        ASSERT_NO_FATAL_FAILURE(write_bob(b.home(), entry("A:1,B:1", "B's edit")));
        pull_now(b.home());
        pull_now(a.home());
        const auto conflict_line = [](const std::string& peer) {
            return "SYNC_CONFLICT:" + peer + ":a-bob:live-context.md";
        };
        // A pull the loaded machine let time out is asked for again once its
        // trigger was taken, as the sync period would in use.
        auto asked = std::chrono::steady_clock::now();
        const auto conflict_logged = [&](const std::filesystem::path& home, const std::string& peer) {
            if (test::logs_of(home).find(conflict_line(peer)) != std::string::npos) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now - asked > 10s && !std::filesystem::exists(store::identity_dir_in(home) / "sync-pull-now")) {
                pull_now(home);
                asked = now;
            }
            return false;
        };
        EXPECT_TRUE(eventually([&] { return conflict_logged(b.home(), a_node); }, 90s))
            << sync_story("B", b.home()) << sync_story("A", a.home());
        EXPECT_TRUE(eventually([&] { return conflict_logged(a.home(), b_node); }, 90s))
            << sync_story("A", a.home()) << sync_story("B", b.home());
        EXPECT_EQ(committed_bob(b.home()), entry("A:1,B:1", "B's edit"));
        EXPECT_EQ(committed_bob(a.home()), entry("A:2", "A's second edit"));
        EXPECT_EQ(conflict_copies(b.home()), std::vector<std::string>{entry("A:2", "A's second edit")});
        EXPECT_EQ(conflict_copies(a.home()), std::vector<std::string>{entry("A:1,B:1", "B's edit")});
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::context_sync_e2e_test
