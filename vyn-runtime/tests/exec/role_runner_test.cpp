#include "vyn/runtime/exec/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

using namespace vyn;
using namespace vyn::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vyn::test_support::eventually;
using vyn::test_support::ScopedEnv;
using vyn::test_support::TempDir;

namespace {

manifest::SessionRole role_of(std::string command) {
    manifest::SessionRole role;
    role.command = std::move(command);
    return role;
}

// A runtime whose manifest declares the role `self` and, when given, `notif`.
Runtime runtime_with(std::optional<manifest::SessionRole> self,
                     std::optional<manifest::SessionRole> notif = {}) {
    manifest::Manifest m;
    m.adapter.name = "pilot";
    m.session.self_ = std::move(self);
    m.session.notif = std::move(notif);
    return runtime_new(std::move(m));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::optional<std::string> value_in(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& entry : env)
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return std::nullopt;
}

bool in_process_table(sys::Pid pid) {
    for (auto [p, parent] : sys::process_snapshot()) {
        (void)parent;
        if (p == pid) return true;
    }
    return false;
}

}  // namespace

TEST(RoleRunner, RoleLookupAndEmptyCommands) {
    auto runtime = runtime_with(role_of("   "));
    auto missing = runtime.run_role("signoff", {}, 30s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt_runtime_error(missing.error()), "manifest declares no [session.signoff] role");
    auto empty = runtime.spawn_role("self", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(fmt_runtime_error(empty.error()), "command template produced an empty command");
    // The role key `self` is the name; nothing else reaches it.
    EXPECT_FALSE(runtime_role(runtime, "self_"));
    EXPECT_FALSE(runtime_role(runtime, "Self"));

    auto unstartable = runtime_with(role_of("vyn-no-such-program-here {id}"));
    auto spawned = unstartable.spawn_role("self", {{"id", "a"}});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(fmt_runtime_error(spawned.error()), "failed to spawn session: No such file or directory");
}

TEST(RoleRunner, EnvironmentStepsInOrder) {
    ScopedEnv a("VYN_RT_A", "base");
    ScopedEnv b("VYN_RT_B", "base");
    ScopedEnv keep("VYN_RT_KEEP", "base");
    ScopedEnv agent("VYN_AGENT_ID", "caller");
    ScopedEnv session("QAV_SESSION_ID", "caller");
    ScopedEnv endpoint("VYN_ENDPOINT_ID", "caller");
    using Env = std::map<std::string, std::string, std::less<>>;
    struct Case {
        std::vector<std::string> env_remove;
        Env runtime_env;
        std::optional<std::string> guard;
        std::vector<std::pair<std::string, std::optional<std::string>>> expected;
    } cases[] = {
        // Removal first, then the runtime's variables: listed in both ends up set.
        {{"VYN_RT_A", "VYN_RT_B"},
         {{"VYN_RT_B", "runtime"}, {"VYN_RT_C", "c"}},
         "VYN_RT_GUARD",
         {{"VYN_RT_A", std::nullopt},
          {"VYN_RT_B", "runtime"},
          {"VYN_RT_C", "c"},
          {"VYN_RT_GUARD", "1"},
          {"VYN_RT_KEEP", "base"},
          {"VYN_AGENT_ID", std::nullopt},
          {"QAV_SESSION_ID", std::nullopt},
          {"VYN_ENDPOINT_ID", std::nullopt}}},
        // The guard comes after the runtime's variables; the identity removal
        // after everything, whoever names those variables.
        {{},
         {{"VYN_RT_B", "runtime"}, {"VYN_AGENT_ID", "runtime"}, {"VYN_ENDPOINT_ID", "runtime"}},
         "VYN_RT_B",
         {{"VYN_RT_B", "1"}, {"VYN_AGENT_ID", std::nullopt}, {"VYN_ENDPOINT_ID", std::nullopt}}},
        {{}, {}, "QAV_SESSION_ID", {{"QAV_SESSION_ID", std::nullopt}, {"VYN_RT_A", "base"}}},
        // Names compare exactly.
        {{"vyn_rt_a"}, {}, std::nullopt, {{"VYN_RT_A", "base"}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto role = role_of("env");
        role.env_remove = c.env_remove;
        role.recursion_guard_env = c.guard;
        auto runtime = runtime_with_env(runtime_with(role), c.runtime_env);
        auto command = build_role_command(runtime, role, {});
        ASSERT_TRUE(command) << i;
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(value_in(command->environment, name), value) << "case " << i << ": " << name;
        for (const auto& [name, value] : c.expected)
            EXPECT_LE(std::count_if(command->environment.begin(), command->environment.end(),
                                    [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
                      1)
                << "case " << i << ": " << name << " set twice";

        // The same environment is what the process gets.
        auto run = runtime.run_role("self", {}, 30s);
        ASSERT_TRUE(run) << fmt_runtime_error(run.error());
        auto seen = lines_of(run->stdout);
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(value_in(seen, name), value) << "case " << i << " in the child: " << name;
    }
}

TEST(RoleRunner, WorkingDirectoryAndTheEngineRoom) {
    TempDir dir;
    const fs::path home = dir.path / "home";
    const fs::path er_dir = home / "engineroom" / "cwd";
    const fs::path role_dir = dir.path / "role";
    const fs::path runtime_dir = dir.path / "runtime";
    const fs::path adapter = dir.path / "adapter";
    for (const auto& d : {er_dir, role_dir, runtime_dir, adapter / "work"})
        fs::create_directories(d);
    ScopedEnv vyn_home("VYN_HOME", home.c_str());
    const std::string forced = "ER_CWD_FORCED: manifest role cwd ";
    const std::string forced_tail =
        " IGNORED for the engine room — it always launches from its own sequestered dir " + er_dir.string() +
        "\n";

    struct Case {
        std::optional<std::string> endpoint_id;
        std::optional<std::string> role_cwd;
        fs::path expected_dir;
        std::string expected_stderr;
    } cases[] = {
        {"engine-room", role_dir.string(), er_dir, forced + role_dir.string() + forced_tail},
        {"engine-room", std::nullopt, er_dir, ""},
        // The role's text as written, kept on one line.
        {"engine-room", "{adapter_dir}/a\nb", er_dir, forced + "{adapter_dir}/a\\nb" + forced_tail},
        // Only the exact id is the engine room.
        {"engine-room-2", role_dir.string(), role_dir, ""},
        {"Engine-Room", role_dir.string(), role_dir, ""},
        {std::nullopt, "{adapter_dir}/work", adapter / "work", ""},
        {"a1", std::nullopt, runtime_dir, ""},
    };
    for (const auto& c : cases) {
        auto role = role_of("pwd -P");
        role.cwd = c.role_cwd;
        auto runtime = runtime_with_cwd(runtime_new_with_home(runtime_with(role).manifest, adapter.string()),
                                        runtime_dir);
        if (c.endpoint_id) runtime = runtime_with_endpoint_id(std::move(runtime), *c.endpoint_id);
        ::testing::internal::CaptureStderr();
        auto run = runtime.run_role("self", {}, 30s);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string label = c.endpoint_id.value_or("-") + " / " + c.role_cwd.value_or("-");
        ASSERT_TRUE(run) << label << ": " << fmt_runtime_error(run.error());
        EXPECT_EQ(run->stdout, fs::canonical(c.expected_dir).string() + "\n") << label;
        EXPECT_EQ(err, c.expected_stderr) << label;
    }
}

TEST(RoleRunner, ProgramAndAdapterDirectory) {
    TempDir dir;
    std::ofstream(dir.path / "tool") << "#!/bin/sh\necho \"$0 $1\"\n";
    ::chmod((dir.path / "tool").c_str(), 0700);
    auto runtime =
        runtime_new_with_home(runtime_with(role_of("tool {adapter_dir}")).manifest, dir.path.string());
    auto run = runtime.run_role("self", {}, 30s);
    ASSERT_TRUE(run) << fmt_runtime_error(run.error());
    EXPECT_EQ(run->stdout, (dir.path / "tool").string() + " " + dir.path.string() + "\n");
    // A value the caller gives first is kept.
    auto given = runtime.run_role("self", {{"adapter_dir", "mine"}}, 30s);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->stdout, (dir.path / "tool").string() + " mine\n");
}

TEST(RoleRunner, BoundedRoleRunsInputTimeoutAndMessage) {
    auto runtime = runtime_with(role_of("sh -c \"cat; exit 2\" {link_token}"),
                                role_of("sh -c \"sleep 5\" \"{link_token}\""));
    const TemplateVars vars = {{"link_token", "tok-5f1e9a0c"}};
    auto ran = runtime.run_role_bounded("self", vars, 30s, "to stdin");
    ASSERT_TRUE(ran) << fmt_runtime_error(ran.error());
    EXPECT_EQ(*ran, (RoleOutput{"to stdin", "", 2}));
    EXPECT_FALSE(output_succeeded(*ran));

    // The message shows the role's command filled, quotes as written, and the
    // credential as its placeholder.
    auto timed_out = runtime.run_role("notif", vars, 250ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(fmt_runtime_error(timed_out.error()),
              "bounded invocation timed out after 250ms (killed): sh -c \"sleep 5\" \"{link_token}\"");
}

TEST(RoleRunner, SpawnedRolesAreReapedOrHandedOver) {
    auto runtime = runtime_with(role_of("sh -c \"exit 5\""), role_of("true"));
    auto pid = runtime.spawn_role("notif", {});
    ASSERT_TRUE(pid) << fmt_runtime_error(pid.error());
    // Neither waited for nor killed here, yet no zombie stays behind.
    EXPECT_TRUE(eventually([&] { return !in_process_table(*pid); }));

    auto detached = runtime.spawn_role_detached("self", {});
    ASSERT_TRUE(detached) << fmt_runtime_error(detached.error());
    EXPECT_EQ(detached->pid, detached->child.pid());
    EXPECT_EQ(detached->child.wait_timeout(10000).value(), 5);
}

TEST(SessionEnv, ScrubRemovesTheSessionVariablesOnly) {
    const char* removed[] = {"VYN_ENDPOINT_ID",
                             "QAV_SESSION_ID",
                             "VYN_AGENT_ID",
                             "VYN_INJECT_VERIFY_ECHO",
                             "VYN_INJECT_FORCE_ECHO_MISS",
                             "VYN_TEST_RESIZE_WINDOW_MS"};
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : removed)
        set.push_back(std::make_unique<ScopedEnv>(name, "x"));
    ScopedEnv other("VYN_HOME_SCRUB_PROBE", "kept");
    scrub_session_env();
    for (const char* name : removed)
        EXPECT_FALSE(sys::env_var(name)) << name;
    EXPECT_EQ(sys::env_var("VYN_HOME_SCRUB_PROBE"), "kept");
}
