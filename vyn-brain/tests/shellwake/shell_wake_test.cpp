// Shell wake over a temporary endpoint root, with the shell host and the
// rest transition stood in by recording fakes: who needs a waker, the
// waker's back-off and give-up with real child processes, the passes of the
// supervisor (template errors, the gave-up marker, stale wakers), the
// restores, record healing, and the owner's revival and forward target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>

#include "vyn/sys/thread.hpp"
#include "vyn/brain/shellwake/shell_wake.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::shellwake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A waker table of plain threads, as the shell host's behaves.
struct FakeTable {
    fs::path root;  // where the retire finds the recorded waker to kill
    std::mutex mu;
    struct Entry {
        std::shared_ptr<std::atomic<bool>> stop, finished;
        std::thread thread;
    };
    std::map<std::pair<std::string, std::string>, Entry> entries;
    std::vector<std::string> retired;

    ~FakeTable() {
        for (auto& [key, entry] : entries) {
            entry.stop->store(true);
            if (entry.thread.joinable()) entry.thread.join();
        }
    }
    WakerTableOps ops() {
        WakerTableOps o;
        o.keys = [this] {
            std::lock_guard lock(mu);
            std::vector<std::pair<std::string, std::string>> out;
            for (auto& [key, entry] : entries) out.push_back(key);
            return out;
        };
        o.is_running = [this](std::string_view owner, std::string_view shell) {
            std::lock_guard lock(mu);
            auto it = entries.find({std::string(owner), std::string(shell)});
            if (it == entries.end()) return false;
            if (!it->second.finished->load()) return true;
            it->second.thread.join();
            entries.erase(it);
            return false;
        };
        o.track = [this](std::string_view owner, std::string_view shell, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<std::atomic<bool>> finished, std::thread thread) {
            std::lock_guard lock(mu);
            entries[{std::string(owner), std::string(shell)}] = Entry{stop, finished, std::move(thread)};
        };
        o.retire = [this](std::string_view owner, std::string_view shell) {
            std::unique_lock lock(mu);
            auto it = entries.find({std::string(owner), std::string(shell)});
            retired.push_back(fmt::format("{}/{}", owner, shell));
            if (it == entries.end()) return;
            Entry entry = std::move(it->second);
            entries.erase(it);
            lock.unlock();
            entry.stop->store(true);
            // The waker may have ended and been reaped before its record went:
            // only the process the record's stamp still names is killed.
            std::istringstream record(test_support::read_file(root / owner / "shells" / shell / "waker.pid"));
            std::uint32_t pid = 0;
            std::uint64_t stamp = 0;
            if (record >> pid >> stamp && sys::process_liveness(pid, stamp) == sys::ProcessLiveness::Alive)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            entry.thread.join();
        };
        return o;
    }
};

struct WakeFixture : ::testing::Test {
    test_support::TempDir tmp;
    fs::path root = tmp.path / "qavery";
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> spawned;  // "owner/shell"
    std::vector<std::string> woken;
    std::map<std::string, Shell> sections;  // by adapter name
    std::optional<OwnerRest> rest;
    std::optional<std::uint32_t> live_pid;
    int tokens = 0;

    ShellWakeEnv env() {
        ShellWakeEnv e;
        e.home = tmp.path;
        e.endpoint_root = root;
        e.adapters = tmp.path / "adapters";
        e.backoff.base_ms = 10;
        e.pass_period = 50ms;
        e.emit = [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
        e.shell_section = [this](std::string_view option) -> std::optional<Shell> {
            auto it = sections.find(std::string(option));
            if (it == sections.end()) return std::nullopt;
            return it->second;
        };
        e.shell_live_pid = [this](const fs::path&) { return live_pid; };
        e.shell_spawn = [this](const ShellSpawnArgs& args) -> std::expected<std::uint32_t, std::string> {
            std::lock_guard lock(mu);
            spawned.push_back(args.owner + "/" + args.shell);
            if (args.shell == "broken-0") return std::unexpected(std::string("launch: no such program"));
            return 4242u;
        };
        // Written by the waker's thread before its wait, while the waker is
        // unreaped: the stamp is the waker's.
        e.waker_pid_write = [](const fs::path& dir, std::uint32_t pid) {
            std::ofstream(dir / "waker.pid") << pid << '\n' << sys::process_start_stamp(pid).value_or(0);
        };
        e.link_token_mint = [this] { return fmt::format("{:032x}", ++tokens); };
        e.rest_state = [this](const fs::path&) { return rest; };
        e.rest_wake = [this](std::string_view owner) -> std::expected<void, std::string> {
            woken.emplace_back(owner);
            return {};
        };
        e.boot_time = [] { return std::optional<std::uint64_t>(1'000'000); };
        return e;
    }
    std::vector<std::string> lines_now() {
        std::lock_guard lock(mu);
        return lines;
    }
    void owner(const std::string& id, const std::string& status) {
        fs::create_directories(root / id);
        std::ofstream(root / id / "info.json") << R"({"status":")" << status << R"("})";
    }
    fs::path shell(const std::string& owner_id, const std::string& adapter, const std::string& status) {
        auto name = store::shell_create(root, owner_id, adapter, std::nullopt);
        EXPECT_TRUE(name);
        const auto dir = root / owner_id / "shells" / *name;
        if (status != "offline") {
            EXPECT_TRUE(store::shell_info_update(dir, [&](store::ShellInfo& info) { info.status = status; }));
        }
        return dir;
    }
    Shell section(bool persistent, std::optional<std::string> wake) {
        Shell s;
        s.spawn = "tool";
        s.persistent = persistent;
        s.wake_command = std::move(wake);
        return s;
    }
};

// The pid of a process that has ended and been reaped.
std::uint32_t gone_pid() {
    auto child = sys::spawn_child(sys::SpawnSpec{.program = "true"});
    EXPECT_TRUE(child);
    auto pid = child->pid();
    (void)child->wait_timeout(0xFFFFFFFFu);
    return static_cast<std::uint32_t>(pid);
}

TEST(WakerBackoffDelay, DoublesFromTheBaseUpToTheCap) {
    const WakerBackoff fixed;
    std::vector<std::uint64_t> waits;
    for (std::uint32_t n = 0; n <= 7; ++n) waits.push_back(waker_backoff_delay(fixed, n));
    EXPECT_THAT(waits, ElementsAre(0, 1000, 2000, 4000, 8000, 16000, 32000, 60000));
    EXPECT_EQ(waker_backoff_delay(fixed, 4'000'000'000u), 60000u);
    const WakerBackoff huge{std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max(), 6};
    EXPECT_EQ(waker_backoff_delay(huge, 21), std::numeric_limits<std::uint64_t>::max());  // saturates
}

TEST_F(WakeFixture, NeedsWakerFollowsItsRulesInOrder) {
    owner("o", "online");
    const auto dir = shell("o", "tool", "offline");
    const auto e = env();
    const std::uint64_t boot = 1'000'000;

    EXPECT_FALSE(shell_needs_waker(e, dir, "online", true, boot));  // online: no
    live_pid = 77;
    EXPECT_FALSE(shell_needs_waker(e, dir, "offline", true, boot));  // live or unknown pid: no
    live_pid.reset();
    EXPECT_TRUE(shell_needs_waker(e, dir, "offline", true, boot));   // persistent: yes
    EXPECT_TRUE(shell_needs_waker(e, dir, "offline", false, boot));  // no recorded process: yes

    const auto dead = gone_pid();
    struct Case {
        std::uint64_t launched_ms;
        std::optional<std::uint64_t> boot;
        bool persistent;
        bool needs;
    } cases[] = {
        {boot - 10'001, boot, false, true},      // launched more than 10 s before boot
        {boot - 10'000, boot, false, false},     // exactly 10 s: not more
        {boot + 5'000, boot, false, false},      // ran since this boot and ended
        {boot - 60'000, std::nullopt, false, false},  // boot unknown
        {boot + 5'000, boot, true, true},        // persistent always qualifies
        {std::numeric_limits<std::uint64_t>::max() - 5, boot, false, false},  // saturates, never wraps
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store::shell_launch_record(dir, dead, c.launched_ms));
        ASSERT_TRUE(store::shell_process_gone(dir));
        EXPECT_EQ(shell_needs_waker(e, dir, "offline", c.persistent, c.boot), c.needs) << c.launched_ms;
    }
}

TEST_F(WakeFixture, CommandBuildMintsATokenPerBuildAndReportsTemplateErrors) {
    const auto e = env();
    auto first = waker_command_build(e, "tool-0", "tool", std::nullopt, "watch --id {id} --token {link_token}");
    auto second = waker_command_build(e, "tool-0", "tool", std::nullopt, "watch --id {id} --token {link_token}");
    ASSERT_TRUE(first && second);
    EXPECT_THAT(*first, ElementsAre("watch", "--id", "tool-0", "--token", fmt::format("{:032x}", 1)));
    EXPECT_NE((*first)[4], (*second)[4]);

    // A name with blanks stays one argument: words are split before they are filled.
    auto spaced = waker_command_build(e, "a b", "tool", std::nullopt, "watch {id}");
    ASSERT_TRUE(spaced);
    EXPECT_THAT(*spaced, ElementsAre("watch", "a b"));

    auto unknown = waker_command_build(e, "tool-0", "tool", std::nullopt, "watch {nope}");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error(), HasSubstr("nope"));
    EXPECT_EQ(waker_command_build(e, "tool-0", "tool", std::nullopt, "   ").error(), "empty wake_command");

    // The first word is found in the adapter's directory when it is there.
    const auto adapter = tmp.path / "adapter";
    fs::create_directories(adapter);
    std::ofstream(adapter / "watch") << "#!/bin/sh\n";
    auto resolved = waker_command_build(e, "tool-0", "tool", adapter, "watch {adapter_dir}");
    ASSERT_TRUE(resolved);
    EXPECT_THAT(*resolved, ElementsAre((adapter / "watch").string(), adapter.string()));
}

TEST_F(WakeFixture, CrashExitsBackOffThenGiveUpAndAZeroExitIsACrash) {
    owner("o", "offline");
    const auto dir = shell("o", "tool", "offline");
    const auto spawns = tmp.path / "spawns";
    std::atomic<bool> stop{false};
    // Each spawn notes its time in ns and exits 0, which counts as a crash-exit.
    waker_run(env(),
              WakerArgs{"o", "tool-0", "tool",
                        {"sh", "-c", "date +%s%N >> \"$0\"", spawns.string()}, section(false, "x")},
              stop);
    std::vector<std::int64_t> at;
    std::ifstream in(spawns);
    for (std::int64_t ns; in >> ns;) at.push_back(ns);
    ASSERT_EQ(at.size(), 6u);
    const std::int64_t waits_ms[] = {10, 20, 40, 80, 160};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE((at[i + 1] - at[i]) / 1'000'000, waits_ms[i]) << i;
    EXPECT_THAT(lines_now(), ElementsAre("WAKER_GAVE_UP:o/tool-0: 6 consecutive crash-exits (cleared by the "
                                         "next relink/launch)"));
    EXPECT_EQ(test_support::read_file(dir / "waker.gaveup"), "");
    EXPECT_TRUE(fs::exists(dir / "waker.gaveup"));
    EXPECT_FALSE(fs::exists(dir / "waker.pid"));

    // A program that cannot start gives up at once.
    fs::remove(dir / "waker.gaveup");
    waker_run(env(), WakerArgs{"o", "tool-0", "tool", {"/nonexistent/watch"}, section(false, "x")}, stop);
    EXPECT_THAT(lines_now().back(), HasSubstr("WAKER_SPAWN_FAIL:o/tool-0: "));
    EXPECT_THAT(lines_now().back(), HasSubstr("(giving up)"));
    EXPECT_TRUE(fs::exists(dir / "waker.gaveup"));
}

TEST_F(WakeFixture, AStopEndsTheBackOffWithinASlice) {
    owner("o", "offline");
    shell("o", "tool", "offline");
    auto e = env();
    e.backoff.base_ms = 60'000;
    std::atomic<bool> stop{false};
    std::thread waker([&] { waker_run(e, WakerArgs{"o", "tool-0", "tool", {"false"}, section(false, "x")}, stop); });
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    stop = true;
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(lines_now().empty());
}

TEST_F(WakeFixture, ExitEightySixRevivesTheOwnerAndRelaunchesTheShell) {
    owner("o", "online");
    const auto dir = shell("o", "tool", "offline");
    std::atomic<bool> stop{false};
    rest = OwnerRest::Suspended;
    waker_run(env(), WakerArgs{"o", "tool-0", "tool", {"sh", "-c", "exit 86"}, section(false, "x")}, stop);
    EXPECT_THAT(lines_now(), ElementsAre("SHELL_WAKE:o/tool-0: revived owner; relaunched pid=4242 (online at bind)"));
    EXPECT_THAT(woken, ElementsAre("o"));
    EXPECT_THAT(spawned, ElementsAre("o/tool-0"));
    EXPECT_FALSE(fs::exists(dir / "waker.gaveup"));
}

TEST_F(WakeFixture, OwnerReviveTexts) {
    owner("o", "online");
    shell("o", "tool", "offline");
    shell("o", "broken", "offline");
    const Shell s = section(false, "x");
    struct Case {
        std::optional<OwnerRest> rest;
        std::optional<std::uint32_t> live;
        std::string shell;
        bool ok;
        std::string text;
    } cases[] = {
        {std::nullopt, std::nullopt, "tool-0", true, "relaunched pid=4242 (online at bind)"},
        {OwnerRest::Active, std::nullopt, "tool-0", true, "relaunched pid=4242 (online at bind)"},
        {OwnerRest::Dormant, std::nullopt, "tool-0", true,
         "owner dormant (left in place); relaunched pid=4242 (online at bind)"},
        {OwnerRest::Suspended, 99, "tool-0", true, "revived owner; already relaunched pid=99 (online at bind)"},
        {std::nullopt, std::nullopt, "broken-0", false, "launch: no such program"},
    };
    for (const auto& c : cases) {
        rest = c.rest;
        live_pid = c.live;
        auto got = shell_owner_revive(env(), "o", c.shell, "tool", s);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? *got : got.error(), c.text);
    }
    // A dormant owner stays dormant; only the suspended one was woken.
    EXPECT_THAT(woken, ElementsAre("o"));

    // A failed wake of a suspended owner stops the revival.
    auto e = env();
    rest = OwnerRest::Suspended;
    e.rest_wake = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("persist rest state: disk full"));
    };
    EXPECT_EQ(shell_owner_revive(e, "o", "tool-0", "tool", s).error(), "revive owner: persist rest state: disk full");
}

// A registry file of `subnet` in the home with the owner's instances.
void registry_write(const fs::path& home, const std::string& subnet, const std::string& owner,
                    const std::vector<net::registry::Instance>& instances) {
    net::registry::SubnetRegistry registry;
    registry.by_id[owner] = instances;
    const auto dir = home / "identity" / "registry";
    fs::create_directories(dir);
    std::ofstream(dir / (subnet + ".json")) << net::registry::subnet_registry_file_text(registry);
}

net::registry::Instance instance(std::string node, net::registry::Status status, std::optional<std::uint64_t> ms) {
    net::registry::Instance i;
    i.node = std::move(node);
    i.status = status;
    i.last_active_ms = ms;
    return i;
}

TEST_F(WakeFixture, RemoteNodeIsTheFreshestInstanceElsewhere) {
    using net::registry::Status;
    const auto dir = tmp.path / "identity" / "registry";
    registry_write(tmp.path, "a", "bob",
                   {instance("self", Status::Active, 900), instance("n1", Status::Active, 100),
                    instance("n2", Status::Suspended, 300), instance("n3", Status::Offline, 999),
                    instance("n4", Status::Active, 300)});
    EXPECT_EQ(owner_remote_node(dir, "self", "bob"), "n2");  // equals: the first met stays
    EXPECT_EQ(owner_remote_node(dir, "self", "carol"), std::nullopt);
    registry_write(tmp.path, "a", "bob", {instance("n3", Status::Offline, 999), instance("self", Status::Active, 1)});
    EXPECT_EQ(owner_remote_node(dir, "self", "bob"), std::nullopt);
    registry_write(tmp.path, "b", "bob", {instance("n5", Status::Dormant, std::nullopt)});
    std::ofstream(dir / "c.json") << "{not a registry";  // does not read: skipped
    EXPECT_EQ(owner_remote_node(dir, "self", "bob"), "n5");
}

TEST_F(WakeFixture, AnOwnerElsewhereIsForwardedOrReportedUnreachable) {
    using net::registry::Status;
    auto e = env();
    auto none = shell_owner_revive(e, "bob", "tool-0", "tool", section(false, "x"));
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error(), ::testing::StartsWith("WAKE_NO_REACHABLE_INSTANCE:bob: no instance of the owner on any "
                                                    "reachable node — "));

    registry_write(tmp.path, "lab", "bob", {instance("not-a-node-id", Status::Active, 5)});
    EXPECT_EQ(shell_owner_revive(e, "bob", "tool-0", "tool", section(false, "x")).error(),
              "WAKE_FORWARD_FAIL:bob@not-a-node-id: no dialable address for not-a-node-id");

    e.forward = [](std::string_view, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("already awake");
    };
    EXPECT_EQ(*shell_owner_revive(e, "bob", "tool-0", "tool", section(false, "x")),
              "WAKE_FORWARDED:bob@not-a-node-id: already awake; this shell stays offline here (cross-node shell "
              "link lands at D8c)");
}

TEST_F(WakeFixture, ScanStartsDueWakersAndHonoursTemplateErrorsAndTheGaveUpMarker) {
    owner("o", "online");
    const auto good = shell("o", "tool", "offline");
    shell("o", "badtpl", "offline");
    sections["tool"] = section(true, "sleep 30");
    sections["badtpl"] = section(true, "watch {nope}");
    FakeTable fake;
    fake.root = root;
    auto table = fake.ops();
    const auto e = env();

    std::ofstream(good / "waker.gaveup");
    shell_wake_scan(e, table);
    shell_wake_scan(e, table);
    EXPECT_FALSE(table.is_running("o", "tool-0"));  // the marker holds it back
    auto bad_lines = 0;
    for (const auto& line : lines_now())
        if (line.starts_with("WAKER_TEMPLATE:o/badtpl-0: ")) ++bad_lines;
    EXPECT_EQ(bad_lines, 2);  // once every pass
    EXPECT_FALSE(table.is_running("o", "badtpl-0"));

    fs::remove(good / "waker.gaveup");
    shell_wake_scan(e, table);
    EXPECT_TRUE(table.is_running("o", "tool-0"));
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(good / "waker.pid"); }, 5s));

    // The shell comes online: the next pass retires its waker.
    ASSERT_TRUE(store::shell_info_update(good, [](store::ShellInfo& info) { info.status = "online"; }));
    live_pid = 1;  // not healed: its process reads as live
    shell_wake_scan(e, table);
    EXPECT_THAT(fake.retired, ElementsAre("o/tool-0"));
    EXPECT_FALSE(table.is_running("o", "tool-0"));
}

TEST_F(WakeFixture, RestoresRelaunchPersistentShellsOfOnlineOwners) {
    owner("on", "online");
    owner("later", "offline");
    shell("on", "tool", "offline");
    shell("on", "plain", "offline");  // not persistent: never restored
    shell("later", "tool", "offline");
    sections["tool"] = section(true, std::nullopt);
    sections["plain"] = section(false, std::nullopt);
    const auto e = env();
    FakeTable fake;
    auto table = fake.ops();

    OnlineMap online;
    EXPECT_THAT(owner_online_diff(e, online), ElementsAre("on"));  // primed; discarded by the supervisor
    shell_restore_boot(e);
    EXPECT_THAT(lines_now(), ElementsAre("SHELL_BOOT_RESTORED:on/tool-0"));
    EXPECT_THAT(spawned, ElementsAre("on/tool-0"));

    shell_restore_newly_online(e, online, table);  // nobody new
    EXPECT_EQ(spawned.size(), 1u);
    owner("later", "online");
    shell_restore_newly_online(e, online, table);
    EXPECT_THAT(lines_now().back(), "SHELL_OWNER_ONLINE_RESTORED:later/tool-0");
    EXPECT_THAT(fake.retired, ElementsAre("later/tool-0"));  // its waker goes first

    // A failed spawn names the failure.
    owner("third", "offline");
    shell("third", "broken", "offline");
    sections["broken"] = section(true, std::nullopt);
    (void)owner_online_diff(e, online);
    owner("third", "online");
    shell_restore_newly_online(e, online, table);
    EXPECT_EQ(lines_now().back(), "SHELL_OWNER_ONLINE_RESTORE_FAIL:third/broken-0: launch: no such program");
}

TEST_F(WakeFixture, HealingRewritesOnlyOnlineRecordsWhoseProcessIsGone) {
    owner("o", "online");
    const auto stale = shell("o", "tool", "online");
    const auto offline = shell("o", "tool", "offline");
    const auto fresh = shell("o", "tool", "online");
    const auto dead = gone_pid();
    ASSERT_TRUE(store::shell_launch_record(stale, dead, 1));
    ASSERT_TRUE(store::shell_launch_record(offline, dead, 1));
    ASSERT_TRUE(store::shell_launch_record(fresh, sys::current_pid(), 1));
    const auto before = test_support::read_file(offline / "info.json");

    shell_records_heal(env());
    EXPECT_THAT(lines_now(), ElementsAre("SHELL_RECORD_HEALED:o/tool-0: online -> offline"));
    EXPECT_EQ(store::shell_record_read(stale)->status, "offline");
    EXPECT_EQ(store::shell_record_read(fresh)->status, "online");
    EXPECT_EQ(test_support::read_file(offline / "info.json"), before);
    shell_records_heal(env());
    EXPECT_EQ(lines_now().size(), 1u);  // healed once
}

TEST_F(WakeFixture, SupervisorRestoresAtStartAndEndsOnStop) {
    owner("o", "online");
    shell("o", "tool", "offline");
    sections["tool"] = section(true, std::nullopt);
    auto e = env();
    FakeTable fake;
    e.waker_table_new = [&fake] { return fake.ops(); };
    e.pass_period = 5000ms;  // asleep between passes when the stop comes
    std::atomic<bool> stop{false};
    std::thread supervisor([&] { shell_wake_supervisor(e, stop); });
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto now = lines_now();
            return !now.empty() && now.front() == "SHELL_BOOT_RESTORED:o/tool-0";
        },
        5s));
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    sys::stop_raise(stop);
    supervisor.join();
    // Woken by the stop, not by the next pass.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, e.pass_period);
}

}  // namespace
}  // namespace vyn::brain::shellwake
