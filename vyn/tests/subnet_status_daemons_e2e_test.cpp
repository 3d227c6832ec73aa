// `vyn subnet status --nodes` between two real daemons on loopback: a member
// that neither the registry nor recent contact vouches for is shown as the
// daemon knows it: being dialled until a connection to it is held, dialled in
// the background so that a later look finds it online; offline again once its
// daemon stopped. No look waits on the network.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "two_daemons.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::subnet_status_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;

// A's pump stays off, so A hears nothing of B on its own; B's roster does not
// list A, so B's pump never dials A.
const std::string pump_off = R"({"relay": "disabled", "peer_pump": false})";

struct Timed {
    test::Run run;
    std::chrono::steady_clock::duration took;
};

// The status word of B's row: found by its label, or by its key when the
// roster exchange of a connection gave it a label another node shares.
std::string status_of(const std::string& out, const std::string& label, const std::string& key) {
    std::size_t at = out.find("\n  " + label + " ");
    if (at == std::string::npos) at = out.find("(" + key.substr(0, 8) + "…)");
    if (at == std::string::npos) return "no row";
    const std::string row = out.substr(at, out.find('\n', at + 1) - at);
    if (row.find("  online ") != std::string::npos) return "online";
    if (row.find("  offline ") != std::string::npos) return "offline";
    if (row.find("  dialling ") != std::string::npos) return "dialling";
    return "no status";
}

Timed subnet_nodes() {
    const auto start = std::chrono::steady_clock::now();
    auto run = test::run_vyn({"subnet", "status", "lab", "--nodes"});
    return {std::move(run), std::chrono::steady_clock::now() - start};
}

TEST(SubnetStatusDaemons, ARemoteMemberIsOnlineUntilItsDaemonStops) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, pump_off));
    auto a_client = test::client_of(a.home());
    const auto a_status = test::enabled_status(a_client);
    std::string b_id;
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, pump_off));
        auto b_client = test::client_of(b.home());
        const auto b_status = test::enabled_status(b_client);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        b_id = *b_status.node_id_hex;
        ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(a.home()), [&](store::RosterStore& roster) {
            store::roster_upsert(roster, "lab", b_id, "bee", "mid-b", nlohmann::ordered_json(b_status.addr), "1", 1);
            return true;
        }));
        ASSERT_TRUE(store::heard_meta_read(store::registry_dir_in(a.home())).count(b_id) == 0);

        test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
        test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
        // Nothing vouches for b and no connection is held: the daemon is
        // asked to dial b, and b shows as being dialled at once, not offline.
        const auto first = subnet_nodes();
        EXPECT_EQ(first.run.exit_code, 0) << first.run.err;
        EXPECT_EQ(first.run.err, "");
        EXPECT_EQ(status_of(first.run.out, "bee", b_id), "dialling") << first.run.out;
        // No look waits on a dial: well inside the 2.5 s a live check of one
        // took, with what a loaded machine adds to start a process.
        EXPECT_LT(first.took, 2s);

        // The dial it asked for holds a connection, which a later look sees.
        const auto looks_until = [&](const std::string& word, std::chrono::seconds bound) {
            const auto give_up = std::chrono::steady_clock::now() + bound;
            Timed look = subnet_nodes();
            while (status_of(look.run.out, "bee", b_id) != word && std::chrono::steady_clock::now() < give_up) {
                EXPECT_LT(look.took, 2s);
                look = subnet_nodes();
            }
            return look;
        };
        const auto up = looks_until("online", 20s);
        EXPECT_EQ(up.run.exit_code, 0) << up.run.err;
        EXPECT_EQ(status_of(up.run.out, "bee", b_id), "online") << up.run.out;

        {
            test_support::ScopedEnv b_home("VYN_HOME", b.home().c_str());
            test_support::ScopedEnv b_runtime("XDG_RUNTIME_DIR", (b.home().parent_path() / "run").c_str());
            test::stop_daemon(b);
        }
        const auto down = looks_until("offline", 40s);
        EXPECT_EQ(down.run.exit_code, 0) << down.run.err;
        EXPECT_EQ(status_of(down.run.out, "bee", b_id), "offline") << down.run.out;
        EXPECT_LT(down.took, 2s);
    }
    test::stop_daemon(a);
}

// A member heard from a moment ago whose daemon is gone since, with no
// connection to it held: the contact is no word on it now. It shows online at
// first, and offline once the dial the look asks for has gone unanswered,
// not when the contact grows old (90 s).
TEST(SubnetStatusDaemons, AMemberHeardLatelyButGoneIsOfflineOnceADialToItGoesUnanswered) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, pump_off));
    std::string b_id;
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, pump_off));
        auto b_client = test::client_of(b.home());
        const auto b_status = test::enabled_status(b_client);
        ASSERT_TRUE(b_status.node_id_hex);
        b_id = *b_status.node_id_hex;
        ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(a.home()), [&](store::RosterStore& roster) {
            store::roster_upsert(roster, "lab", b_id, "bee", "mid-b", nlohmann::ordered_json(b_status.addr), "1", 1);
            return true;
        }));
        test_support::ScopedEnv b_home("VYN_HOME", b.home().c_str());
        test_support::ScopedEnv b_runtime("XDG_RUNTIME_DIR", (b.home().parent_path() / "run").c_str());
        test::stop_daemon(b);
    }
    const auto wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto registry = store::registry_dir_in(a.home());
    std::filesystem::create_directories(registry);
    std::filesystem::permissions(registry, std::filesystem::perms::owner_all);
    ASSERT_TRUE(store::registry_file_write(store::heard_meta_path(registry), store::heard_meta_text({{b_id, wall_ms}})));

    test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
    const auto first = subnet_nodes();
    EXPECT_EQ(first.run.exit_code, 0) << first.run.err;
    EXPECT_EQ(status_of(first.run.out, "bee", b_id), "online") << first.run.out;
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    Timed look = subnet_nodes();
    while (status_of(look.run.out, "bee", b_id) != "offline" && std::chrono::steady_clock::now() < give_up) {
        EXPECT_LT(look.took, 2s);
        look = subnet_nodes();
    }
    EXPECT_EQ(status_of(look.run.out, "bee", b_id), "offline") << look.run.out;
    // Still heard lately as far as the file goes: the unanswered dial decided.
    EXPECT_EQ(store::heard_meta_read(registry).count(b_id), 1u);
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::subnet_status_daemons_e2e_test
