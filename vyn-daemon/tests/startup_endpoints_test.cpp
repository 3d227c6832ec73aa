// The startup-endpoint replay against a stand-in adapter registry and harness
// host: the lines of each kind of entry, the retries with their pauses and one
// session id, and that a failing entry never holds up the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "vyn/daemon/startup_endpoints.hpp"
#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon {
namespace {

using namespace std::chrono_literals;

struct Replay {
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<HarnessEntry> attempts;
    std::map<std::string, StartupAdapter> adapters{{"claude", {"harness", "/src/claude", nullptr}},
                                                   {"claude:fast", {"harness", "/src/claude", nullptr}},
                                                   {"bash", {"shell", "/src/bash", nullptr}}};
    // Per endpoint: how many attempts fail before one succeeds, and the pid reported.
    std::map<std::string, int> failures_before_success;
    std::map<std::string, std::optional<std::uint32_t>> pids;
    int minted = 0;

    StartupEndpointsHost host() {
        StartupEndpointsHost h;
        h.resolve_adapter = [this](std::string_view option) -> std::expected<StartupAdapter, std::string> {
            auto it = adapters.find(std::string(option));
            if (it == adapters.end()) return std::unexpected(fmt_missing(option));
            return it->second;
        };
        h.harness_enter =
            [this](const HarnessEntry& e) -> std::expected<std::optional<std::uint32_t>, std::string> {
            attempts.push_back(e);
            auto& left = failures_before_success[e.id];
            if (left-- > 0)
                return std::unexpected("spawn failed: attempt " + std::to_string(attempts.size()));
            return pids.contains(e.id) ? pids[e.id] : std::optional<std::uint32_t>(4242);
        };
        h.mint_session_id = [this] { return "00000000000000a" + std::to_string(++minted); };
        h.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        h.emit = [this](std::string_view line) { lines.emplace_back(line); };
        return h;
    }
    static std::string fmt_missing(std::string_view option) {
        return "adapter '" + std::string(option) + "' is not registered";
    }
};

TEST(StartupEndpoints, EmptyListPrintsNothing) {
    Replay r;
    startup_endpoints_replay("broker.sock", {}, r.host());
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(r.attempts.empty());
}

TEST(StartupEndpoints, EachKindOfEntryHasItsLine) {
    Replay r;
    r.pids["plain"] = std::nullopt;
    startup_endpoints_replay("broker.sock",
                             {{"engine-room", "claude", std::nullopt},
                              {"ghost", "nope:p1", std::nullopt},
                              {"term", "bash", std::nullopt},
                              {"alpha", "claude:fast", "/work/alpha"},
                              {"plain", "claude", std::nullopt}},
                             r.host());
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(
        r.lines[0],
        "ENDPOINT_AUTOSTART_SKIP:engine-room: 'engine-room' is reserved for this node's engine room and is "
        "never brought up by hand — bring it up with `vyn rc engine-room`, which asks for a member or "
        "admin code for its anchor subnet. Nothing was created. Remove this startup default (`vyn endpoint "
        "auto-start <id> "
        "--off`) — it was written before the reserved id was enforced.");
    EXPECT_EQ(r.lines[1],
              "ENDPOINT_AUTOSTART_SKIP:ghost: saved adapter 'nope:p1' unresolvable (adapter 'nope:p1' is not "
              "registered) — set it again with `vyn endpoint auto-start <id>`");
    EXPECT_EQ(r.lines[2],
              "ENDPOINT_AUTOSTART_SKIP:term: saved adapter 'bash' is not a harness adapter — set it again "
              "with `vyn endpoint auto-start <id>`");
    EXPECT_EQ(
        r.lines[3],
        "ENDPOINT_AUTOSTART:alpha adapter=claude:fast session=00000000000000a1 pid=4242 (startup default)");
    EXPECT_EQ(r.lines[4],
              "ENDPOINT_AUTOSTART:plain adapter=claude session=00000000000000a2 pid=- (startup default)");
    // Only the two harness entries reached the harness host, with what was saved.
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].broker_socket, "broker.sock");
    EXPECT_EQ(r.attempts[0].adapter, "claude:fast");
    EXPECT_EQ(r.attempts[0].cwd, std::optional<std::string>("/work/alpha"));
    EXPECT_FALSE(r.attempts[0].resume);
    EXPECT_EQ(r.attempts[0].resolved.source_dir, "/src/claude");
    EXPECT_EQ(r.attempts[1].cwd, std::nullopt);
    EXPECT_TRUE(r.pauses.empty());
}

TEST(StartupEndpoints, RetriesWithPausesAndOneSessionId) {
    Replay r;
    r.failures_before_success = {{"late", 2}, {"never", 3}};
    startup_endpoints_replay("b", {{"never", "claude", std::nullopt}, {"late", "claude", std::nullopt}},
                             r.host());
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(
        r.lines[0],
        "ENDPOINT_AUTOSTART_FAIL:never: spawn failed: attempt 3 — continuing (a saved default never blocks "
        "daemon start or other replays)");
    EXPECT_EQ(r.lines[1],
              "ENDPOINT_AUTOSTART:late adapter=claude session=00000000000000a2 pid=4242 (startup default)");
    ASSERT_EQ(r.attempts.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.attempts[i].session_id, "00000000000000a1");
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(r.attempts[i].session_id, "00000000000000a2");
    // Two pauses per entry: after attempts 1 and 2, never after the last.
    EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(4, 750ms));
}

TEST(StartupEndpoints, TheDefaultHostLoadsOptionsThroughTheRegistry) {
    vyn::testing::ScratchDir dir;
    const auto home = dir / "home";
    vyn::testing::write_text(dir / "src/manifest.toml",
                             "[adapter]\nname = \"demo\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
                             "[profiles.fast.adapter]\nversion = \"2\"\n");
    auto added = runtime::registry::registry_add(store::adapters_dir_in(home), dir / "src", 1);
    ASSERT_TRUE(added) << added.error().text();

    const auto host = startup_endpoints_host_default(home);
    auto resolved = host.resolve_adapter("demo:fast");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->kind, "harness");
    EXPECT_EQ(resolved->source_dir, dir / "src");
    ASSERT_TRUE(resolved->manifest);
    EXPECT_EQ(resolved->manifest->adapter.version, "2") << "the profile is applied";
    EXPECT_EQ(host.resolve_adapter("nobody").error(), "adapter not registered: nobody");
}

TEST(StartupEndpoints, TheDefaultHostMintsProvisionalIdsAndReachesTheBroker) {
    const auto host = startup_endpoints_host_default("/nonexistent-home");
    std::vector<std::string> lines;
    std::vector<std::string> entered;
    StartupEndpointsHost probe = host;
    probe.resolve_adapter = [](std::string_view) -> std::expected<StartupAdapter, std::string> {
        runtime::manifest::Manifest m;
        m.session.self_.emplace();
        m.session.self_->command = "session.sh";
        return StartupAdapter{"harness", "/nonexistent", std::make_shared<const runtime::manifest::Manifest>(m)};
    };
    probe.harness_enter = [&](const HarnessEntry& e) {
        entered.push_back(e.session_id);
        return host.harness_enter(e);
    };
    probe.sleep = [](std::chrono::milliseconds) {};
    probe.emit = [&](std::string_view l) { lines.emplace_back(l); };
    vyn::testing::ScratchDir dir;
    ::testing::internal::CaptureStderr();
    startup_endpoints_replay((dir / "no-broker.sock").string(), {{"ep1", "demo", std::nullopt}}, probe);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(entered.size(), 3u);
    EXPECT_TRUE(hubs::is_short_hex_id(entered[0])) << entered[0];
    EXPECT_EQ(entered[1], entered[0]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ENDPOINT_AUTOSTART_FAIL:ep1: broker connect: "));
}

}  // namespace
}  // namespace vyn::daemon
