// The rest-state transition reaches the shell host: a suspended owner's online
// shells are closed, and its offline persistent shells come back with it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon::shell_cascade_test {

namespace fs = std::filesystem;
using lifecycle::RestEvent;

class ShellCascade : public ::testing::Test {
  protected:
    testing::ScratchDir scratch;
    fs::path home = scratch.path() / "home";
    fs::path root = store::endpoint_root_dir_in(home);
    fs::path adapters = store::adapters_dir_in(home);
    hubs::ShellHostEnv env;
    std::vector<std::string> warnings;
    std::vector<std::uint32_t> started;

    void SetUp() override {
        auto rec = store::info_json_new("alice", "t", 1, "s", "idle");
        rec.status = "online";
        rec.rest_state = "active";
        fs::create_directories(root / "alice");
        ASSERT_TRUE(store::info_write_locked(root / "alice", rec).has_value());
        testing::write_text(adapters / "tool" / "record.toml",
                            "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                            "registered_at_ms = 1\nactive = true\n");
        testing::write_text(
            adapters / "tool" / "manifest.toml",
            "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\n"
            "min_vyn_core_version = \"0.70.0\"\n\n[shell]\nspawn = \"sleep 30\"\npersistent = true\n");
        env.emit = [this](std::string_view line) { warnings.emplace_back(line); };
    }
    void TearDown() override {
        for (auto pid : started)
            hubs::taskkill_tree(pid);
    }
    lifecycle::RestHooks hooks() {
        lifecycle::RestHooks h;
        h.warn_line = [this](std::string_view line) { warnings.emplace_back(line); };
        return rest_hooks_with_shells(std::move(h), adapters, env);
    }
    auto run(RestEvent event) {
        return lifecycle::endpoint_rest_transition_in(home, "alice", event, std::nullopt, std::nullopt,
                                                      hooks(), 1000);
    }
    fs::path shell_dir(const std::string& name) const { return root / "alice" / "shells" / name; }
};

TEST_F(ShellCascade, SuspendClosesOnlineShellsAndActiveRelaunchesThem) {
    const auto name = store::shell_create(root, "alice", "tool", std::nullopt).value();
    hubs::Shell section;
    section.spawn = "sleep 30";
    auto pid = hubs::shell_spawn({root, "alice", name, "tool", std::nullopt, section}, env);
    ASSERT_TRUE(pid) << pid.error();
    started.push_back(*pid);
    ASSERT_TRUE(store::shell_info_update(shell_dir(name), [](store::ShellInfo& i) { i.status = "online"; }));

    auto suspended = run(RestEvent::suspend());
    ASSERT_TRUE(suspended) << suspended.error();
    ASSERT_TRUE(suspended->has_value());
    EXPECT_TRUE(test_support::eventually([&] { return !sys::pid_alive(*pid); }));
    EXPECT_EQ(store::shell_record_read(shell_dir(name))->status, "offline");
    EXPECT_FALSE(hubs::shell_link_token_read(shell_dir(name)));

    auto woken = run(RestEvent::wake());
    ASSERT_TRUE(woken) << woken.error();
    ASSERT_TRUE(woken->has_value());
    auto live = hubs::shell_live_pid(shell_dir(name), env);
    ASSERT_TRUE(live);
    started.push_back(*live);
    EXPECT_NE(*live, *pid);
    EXPECT_TRUE(hubs::shell_link_token_read(shell_dir(name)));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(ShellCascade, AFailedRelaunchIsReportedAsACascadeWarning) {
    testing::write_text(adapters / "tool" / "manifest.toml",
                        "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\n"
                        "min_vyn_core_version = \"0.70.0\"\n\n[shell]\nspawn = \"\"\npersistent = true\n");
    const auto name = store::shell_create(root, "alice", "tool", std::nullopt).value();
    ASSERT_TRUE(run(RestEvent::suspend()));
    ASSERT_TRUE(run(RestEvent::wake()));
    EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                            "SHELL_CASCADE_WARN:alice: {}: relaunch: empty spawn command", name)});
}

}  // namespace vyn::daemon::shell_cascade_test
