// The daemon's hooks for a pulse worker: the heartbeat of a dormant endpoint
// moves it on through the lifecycle's rest entry.
#include "vyn/daemon/lifecycle/pulse_wiring.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon::lifecycle::pulse_wiring_test {

TEST(PulseWiring, ADormantEndpointPastItsPeriodIsSuspendedByTheTick) {
    test_support::TempDir tmp;
    const auto home = tmp.path / "home";
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home), "sleeper");
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    auto record = store::info_json_new("sleeper", "now", 4242, "sess-1", "online");
    record.status = "online";
    record.rest_state = "dormant";
    record.dormant_since_ms = 1'000;
    ASSERT_TRUE(store::info_write_locked(*dir, record));

    auto hooks = pulse_hooks_for_daemon(home);
    ASSERT_TRUE(hooks.rest_tick && hooks.io_emit);
    int echoes = 0;
    hooks.rest_tick("sleeper", 1'400, 500, [&](std::string_view) -> std::optional<std::string> {
        ++echoes;
        return std::nullopt;
    });
    EXPECT_EQ(store::info_read(*dir)->rest_state, "dormant");  // not yet due

    hooks.rest_tick("sleeper", 1'500, 500, [&](std::string_view) -> std::optional<std::string> {
        ++echoes;
        return std::nullopt;
    });
    EXPECT_EQ(store::info_read(*dir)->rest_state, "suspended");
    EXPECT_TRUE(std::filesystem::exists(store::advertise_now_path_in(home)));
    EXPECT_EQ(echoes, 0);  // it left the active state long ago

    EXPECT_TRUE(hooks.io_emit("sleeper", "COMMUNE", "a brief").empty());
}

struct NoLive final : brain::pulse::LiveContext {
    std::expected<std::vector<brain::pulse::IngestedEntry>, std::string> ingest_dir(
        std::string_view, const std::filesystem::path&, std::string_view, std::uint64_t,
        std::uint64_t) override {
        return {};
    }
    std::expected<brain::pulse::BriefIngest, std::string> ingest_brief(std::string_view, std::string_view,
                                                                       std::string_view, std::uint64_t,
                                                                       std::uint64_t) override {
        return brain::pulse::BriefIngest{};
    }
    std::string compose_fresh_context(std::string_view, std::string_view,
                                      const std::optional<std::filesystem::path>&,
                                      const std::optional<std::filesystem::path>&) override {
        return {};
    }
    std::string read_history(const brain::pulse::LiveCall&) override { return {}; }
    std::expected<std::string, brain::pulse::LiveError> psyche_turn(const brain::pulse::LiveCall&,
                                                                    std::string_view) override {
        return std::string();
    }
    std::vector<brain::pulse::RelayItem> parse_answer(std::string_view) override { return {}; }
    std::expected<std::string, brain::pulse::LiveError> echo(const brain::pulse::LiveCall&, std::string_view,
                                                             std::string_view) override {
        return std::string();
    }
    void signoff_sweep(std::string_view, const std::filesystem::path&) override {}
};

TEST(PulseWiring, TheShutdownContextNeedsALongRunningAgentAndReadsTheHomesConfig) {
    test_support::TempDir tmp;
    const auto home = tmp.path / "home";
    std::filesystem::create_directories(home);
    std::ofstream(daemon_config_path_in(home)) << "{\"pulse_period_ms\": 750}";
    const std::string head =
        "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.70.0\"\n";
    auto plain = runtime::manifest::manifest_parse(head);
    auto agent = runtime::manifest::manifest_parse(head + "[session.psyche_init]\ncommand = \"true\"\n");
    ASSERT_TRUE(plain && agent);
    NoLive live;
    EXPECT_FALSE(pulse_context_for_shutdown(std::nullopt, "a", std::nullopt, home, live));
    EXPECT_FALSE(pulse_context_for_shutdown(*plain, "a", std::nullopt, home, live));
    auto ctx = pulse_context_for_shutdown(*agent, "a", std::nullopt, home, live);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->config.pulse_period_ms, 750u);
    EXPECT_TRUE(ctx->hooks.rest_tick);
}

}  // namespace vyn::daemon::lifecycle::pulse_wiring_test
