// Shell wake in a real brain of the built binary: the boot restore of a
// persistent shell, a waker that exits 86 and gets its shell relaunched, and
// the healing of a record that says "online" for a dead process. Then two
// daemons on loopback in subnet "lab": a waker's revival on A for bob, who
// lives suspended on B, is forwarded over the REST edge and wakes him there;
// with B's brain paused the forward gives up at its read deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/brain/shellwake/shell_wake.hpp"
#include "vyn/daemon/brainproc/shell_wake_wiring.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::shell_wake_daemons_e2e_test {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A registered shell adapter `name` whose [shell] section holds `shell_toml`.
void shell_adapter(const fs::path& home, const std::string& name, const std::string& shell_toml) {
    const auto adapters = store::adapters_dir_in(home);
    write_text(adapters / name / "record.toml",
               "name = \"" + name +
                   "\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                   "registered_at_ms = 1\nactive = true\n");
    write_text(adapters / name / "manifest.toml",
               "[adapter]\nname = \"" + name +
                   "\"\nkind = \"shell\"\nversion = \"1.0.0\"\nmin_vyn_core_version = \"0.70.0\"\n\n[shell]\n" +
                   shell_toml);
}

std::string new_shell(const fs::path& home, const std::string& owner, const std::string& adapter) {
    auto name = store::shell_create(store::endpoint_root_dir_in(home), owner, adapter, std::nullopt);
    EXPECT_TRUE(name);
    return name.value_or("");
}

// The pid of a process that has ended and been reaped.
std::uint32_t gone_pid() {
    auto child = sys::spawn_child(sys::SpawnSpec{.program = "true"});
    EXPECT_TRUE(child);
    auto pid = child->pid();
    (void)child->wait_timeout(0xFFFFFFFFu);
    return static_cast<std::uint32_t>(pid);
}

// Kills the recorded processes of the owner's shells (the test's leftovers).
void kill_shells(const fs::path& home, const std::string& owner) {
    const auto root = store::endpoint_root_dir_in(home);
    for (const auto& entry : store::shell_list(root, owner)) {
        auto identity = store::shell_process_identity(root / owner / "shells" / entry.name);
        if (identity && identity->pid > 1 && !store::shell_process_gone(root / owner / "shells" / entry.name))
            ::kill(static_cast<pid_t>(identity->pid), SIGKILL);
    }
}

TEST(ShellWakeBrain, RestoresWakesAndHealsShells) {
    test::BinaryHome h;
    h.keep_access_policy();
    const auto root = store::endpoint_root_dir_in(h.home());
    write_text(root / "o" / "info.json", R"({"status":"online"})");
    shell_adapter(h.home(), "keeper", "spawn = \"sleep 120\"\npersistent = true\n");
    shell_adapter(h.home(), "watched", "spawn = \"sleep 120\"\nwake_command = 'sh -c \"exit 86\"'\n");
    const auto keeper = new_shell(h.home(), "o", "keeper");
    const auto watched = new_shell(h.home(), "o", "watched");
    // No adapter "lost" is installed: only healing touches this shell.
    const auto lost = new_shell(h.home(), "o", "lost");
    const auto lost_dir = root / "o" / "shells" / lost;
    ASSERT_TRUE(store::shell_info_update(lost_dir, [](store::ShellInfo& info) { info.status = "online"; }));
    ASSERT_TRUE(store::shell_launch_record(lost_dir, gone_pid(), 1));

    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    const auto logs = [&] { return test::logs_of(h.home()); };
    // The brain starts its services once it has hashed its own binary: on a
    // loaded machine the sanitized build alone takes a while.
    EXPECT_TRUE(eventually([&] { return logs().find("SHELL_BOOT_RESTORED:o/" + keeper + "\n") != std::string::npos; },
                           120s))
        << logs();
    EXPECT_TRUE(eventually(
        [&] { return logs().find("SHELL_WAKE:o/" + watched + ": relaunched pid=") != std::string::npos; }, 60s))
        << logs();
    EXPECT_THAT(logs(), HasSubstr("(online at bind)"));
    EXPECT_TRUE(eventually(
        [&] { return logs().find("SHELL_RECORD_HEALED:o/" + lost + ": online -> offline\n") != std::string::npos; },
        60s))
        << logs();
    EXPECT_EQ(store::shell_record_read(lost_dir)->status, "offline");

    test::stop_daemon(h);
    kill_shells(h.home(), "o");
}

std::optional<std::string> rest_state_of(const fs::path& home, const std::string& endpoint) {
    auto info = store::info_read(store::endpoint_root_dir_in(home) / endpoint);
    if (!info) return std::nullopt;
    return info->rest_state;
}

TEST(ShellWakeDaemons, AReviveForAnOwnerElsewhereWakesHimOnHisNode) {
    test_support::TempDir shared;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", (shared.path / "discovery").c_str());
    fs::create_directories(shared.path / "discovery");

    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a));
    auto a_cmd = test::client_of(a.home());
    const auto a_status = test::enabled_status(a_cmd);
    {
        test::BinaryHome b;  // its environment holds from here on
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        // bob lives on B only, suspended.
        write_text(store::endpoint_root_dir_in(b.home()) / "bob" / "info.json",
                   R"({"id":"bob","started":"1","pid":1,"session_id":"s-bob","state":"idle","status":"online",)"
                   R"("rest_state":"suspended"})");
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b));
        auto b_cmd = test::client_of(b.home());
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string b_node = *b_status.node_id_hex;
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));

        // A's registry lists bob on B.
        const auto list_bob = [&] {
            net::registry::SubnetRegistry registry;
            net::registry::Instance instance;
            instance.node = b_node;
            instance.status = net::registry::Status::Suspended;
            instance.last_active_ms = 1;
            registry.by_id["bob"] = {instance};
            write_text(store::registry_dir_path_in(a.home()) / "lab.json",
                       net::registry::subnet_registry_file_text(registry));
        };

        // A waker of one of bob's shells on A asks for bob back.
        const auto revive = [&] {
            test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            const auto env = daemon::shell_wake_env_for_home(a.home());
            list_bob();
            brain::shellwake::Shell section;
            section.spawn = "sleep 60";
            // A's brain writes its registry file itself as it advertises (its
            // first passes run as the daemons come up): one such write between
            // the listing above and the revive's read leaves bob out, so he is
            // listed again. A revive that never finds him still fails.
            for (int tries = 0;; ++tries) {
                auto got = brain::shellwake::shell_owner_revive(env, "bob", "tool-0", "tool", section);
                if (got || !got.error().starts_with("WAKE_NO_REACHABLE_INSTANCE:") || tries == 50) return got;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                list_bob();
            }
        };

        auto woke = revive();
        ASSERT_TRUE(woke) << woke.error() << test::logs_of(a.home()) << test::logs_of(b.home());
        EXPECT_EQ(*woke, "WAKE_FORWARDED:bob@" + b_node +
                             ": woke (Suspended->Active); this shell stays offline here (cross-node shell link "
                             "lands at D8c)");
        EXPECT_EQ(rest_state_of(b.home(), "bob"), "active");

        // With B's brain paused nobody serves the stream: the forward ends at its deadline.
        ASSERT_TRUE(
            store::info_set_rest_state(store::endpoint_root_dir_in(b.home()) / "bob", "suspended", std::nullopt));
        const auto brain = test::brain_pid_of(b.home());
        ASSERT_TRUE(brain);
        ASSERT_EQ(::kill(*brain, SIGSTOP), 0);
        const auto asked = std::chrono::steady_clock::now();
        auto silent = revive();
        const auto took = std::chrono::steady_clock::now() - asked;
        ::kill(*brain, SIGCONT);
        ASSERT_FALSE(silent);
        EXPECT_THAT(silent.error(), StartsWith("WAKE_FORWARD_FAIL:bob@" + b_node + ": rest op: "));
        EXPECT_LT(took, 35s) << silent.error();  // one 30 s budget for the dial and the reply

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::shell_wake_daemons_e2e_test
