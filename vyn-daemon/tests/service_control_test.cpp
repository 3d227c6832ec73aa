#include "vyn/daemon/service_control.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vyn;
using namespace vyn::daemon;

namespace {

// Answers systemctl calls from a table keyed by the verb (the argument after
// --user); records every call.
struct FakeSystemctl {
    std::map<std::string, sys::CapturedRun> answers;
    std::optional<std::error_code> cannot_start;
    std::vector<std::vector<std::string>> calls;

    CommandRunner runner() {
        return
            [this](const std::string& program,
                   const std::vector<std::string>& args) -> std::expected<sys::CapturedRun, std::error_code> {
                EXPECT_EQ(program, "systemctl");
                calls.push_back(args);
                if (cannot_start) return std::unexpected(*cannot_start);
                EXPECT_GE(args.size(), 3u);
                EXPECT_EQ(args.front(), "--user");
                EXPECT_EQ(args.back(), daemon_unit_name);
                auto it = answers.find(args[1]);
                if (it == answers.end()) return sys::CapturedRun{.exit_code = 1, .out = "", .err = "unknown"};
                return it->second;
            };
    }
};

}  // namespace

TEST(ServiceControl, NoSystemctlMeansNoManagedService) {
    FakeSystemctl fake;
    fake.cannot_start = std::make_error_code(std::errc::no_such_file_or_directory);
    auto sc = service_control_new(fake.runner());
    EXPECT_FALSE(service_control_installed(*sc));
    EXPECT_FALSE(service_control_active(*sc));
    EXPECT_FALSE(service_control_note(*sc));
    EXPECT_EQ(service_control_kind(*sc), "systemd");
    auto started = service_control_start(*sc);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().rfind("systemctl: ", 0), 0u) << started.error();
}

TEST(ServiceControl, NoUserManagerMeansNoManagedService) {
    FakeSystemctl fake;
    for (const char* verb : {"show", "is-active", "is-enabled", "start", "stop"})
        fake.answers[verb] = {
            .exit_code = 1, .out = "", .err = "Failed to connect to bus: No medium found\n"};
    auto sc = service_control_new(fake.runner());
    EXPECT_FALSE(sc->installed());
    EXPECT_FALSE(sc->active());
    EXPECT_FALSE(sc->note());
    EXPECT_EQ(
        sc->stop().error(),
        "systemctl --user stop vyn-core-daemon.service failed: Failed to connect to bus: No medium found");
}

TEST(ServiceControl, LoadedActiveUnitIsControlled) {
    FakeSystemctl fake;
    fake.answers["show"] = {.exit_code = 0, .out = "loaded\n", .err = ""};
    fake.answers["is-active"] = {.exit_code = 0, .out = "", .err = ""};
    fake.answers["start"] = {.exit_code = 0, .out = "", .err = ""};
    auto sc = service_control_new(fake.runner());
    EXPECT_TRUE(sc->installed());
    EXPECT_TRUE(sc->active());
    EXPECT_TRUE(sc->start());
    EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"--user", "start", "vyn-core-daemon.service"}));

    fake.answers["show"] = {.exit_code = 0, .out = "not-found\n", .err = ""};
    EXPECT_FALSE(sc->installed());
}

TEST(ServiceControl, NoteWarnsAboutStaleStartCommands) {
    const std::string registered = "at-logon task 'vyn-core daemon' registered (auto-starts at logon)";
    struct Case {
        std::string unit;
        bool warn;
    } cases[] = {
        {"[Service]\nExecStart=/usr/bin/vyn daemon run --detached\n", false},
        {"[Service]\n   ExecStart=/usr/bin/vyn DAEMON Run\n", true},
        {"[Service]\nExecStart=/usr/bin/vyn daemon start\n", false},
        {"[Service]\nType=simple\n", false},
    };
    for (const auto& c : cases) {
        FakeSystemctl fake;
        fake.answers["is-enabled"] = {.exit_code = 0, .out = "", .err = ""};
        fake.answers["cat"] = {.exit_code = 0, .out = c.unit, .err = ""};
        auto note = service_control_new(fake.runner())->note();
        ASSERT_TRUE(note) << c.unit;
        if (!c.warn) {
            EXPECT_EQ(*note, registered) << c.unit;
            continue;
        }
        EXPECT_EQ(*note,
                  registered +
                      "\n  WARNING stale at-logon action `/usr/bin/vyn DAEMON Run` (bare `daemon run`, no "
                      "`--detached`) — a legacy registration. Re-register via the current installer (or `vyn "
                      "node start`). Harmless (the daemon self-protects) but re-register to clear.");
    }
    EXPECT_EQ(logon_task_action_from_unit("x\n ExecStart= a b \nExecStart=c"), "a b");
    EXPECT_FALSE(logon_task_action_from_unit(""));
}

TEST(ServiceControl, Routes) {
    EXPECT_EQ(daemon_start_route(true, true), DaemonStartRoute::AlreadyRunning);
    EXPECT_EQ(daemon_start_route(true, false), DaemonStartRoute::AlreadyRunning);
    EXPECT_EQ(daemon_start_route(false, true), DaemonStartRoute::ViaService);
    EXPECT_EQ(daemon_start_route(false, false), DaemonStartRoute::Manual);
    struct Case {
        bool alive, installed, active;
        StopRoute expected;
    } cases[] = {
        {true, true, true, StopRoute::Service},     {false, true, true, StopRoute::Service},
        {true, true, false, StopRoute::SeedSocket}, {true, false, false, StopRoute::SeedSocket},
        {false, true, false, StopRoute::Nothing},   {false, false, false, StopRoute::Nothing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stop_route(c.alive, c.installed, c.active), c.expected)
            << c.alive << c.installed << c.active;
}
