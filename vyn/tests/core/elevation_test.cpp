// The elevated re-run's decisions and texts: the route, the copy's argument
// vectors (secrets as typed, the home explicit, the copy marked), the manual
// command (secrets masked) and both quotings; and that every command that needs
// elevation ends with a started copy's exit code and writes nothing itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/handlers/endpoint/engine_room.hpp"
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/create.hpp"
#include "vyn/cli/handlers/subnet/join.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::elevation_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Elevation, RouteTable) {
    using R = ElevationRoute;
    using S = ElevationStatus;
    // One row of the table: the first six fields are the arguments of `elevation_route` in its own
    // order, the last is the route expected back. The four flags are positional, so a new one must
    // go at the same place in the struct, in every row and in the call below.
    struct Case {
        OsFamily os;
        S status;
        bool interactive, display, pkexec, terminal;
        R route;
    };
    // The rows work as contrasts. With a Linux display and no interactive session, taking pkexec
    // away moves the route from Pkexec to TerminalSudo, and taking the display away gives Manual
    // even though pkexec and a terminal are both there.
    const std::vector<Case> cases = {
        {OsFamily::Linux, S::Elevated, false, false, false, false, R::InPlace},
        {OsFamily::Windows, S::Elevated, true, true, true, true, R::InPlace},
        {OsFamily::Windows, S::NotElevated, true, false, false, false, R::UacRunas},
        // A redirected standard error on Windows: no prompt is attempted.
        {OsFamily::Windows, S::NotElevated, false, true, true, true, R::Manual},
        {OsFamily::Linux, S::NotElevated, true, true, true, true, R::Sudo},
        // An unknown state still tries the re-run.
        {OsFamily::Linux, S::Unknown, true, false, false, false, R::Sudo},
        // pkexec wins over a terminal emulator.
        {OsFamily::Linux, S::NotElevated, false, true, true, true, R::Pkexec},
        {OsFamily::Linux, S::NotElevated, false, true, false, true, R::TerminalSudo},
        {OsFamily::Linux, S::NotElevated, false, false, true, true, R::Manual},
        {OsFamily::Other, S::NotElevated, true, true, true, true, R::Manual},
    };
    // The index is printed on failure because the rows have no names. It counts from 0 over the
    // rows alone: a failure ending in 5 is the Linux row with the Unknown status.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(elevation_route(c.os, c.status, c.interactive, c.display, c.pkexec, c.terminal), c.route) << i;
    }
    // Unknown has to count as needing elevation here too, or the Unknown row above, which expects
    // Sudo, would contradict this check.
    EXPECT_TRUE(needs_elevation(S::Unknown));
    EXPECT_FALSE(needs_elevation(S::Elevated));
}

TEST(Elevation, Quoting) {
    // Each pair is the raw argument and its quoted form. A single quote cannot be escaped inside
    // single quotes, so `it's` closes the quote, adds an escaped one and opens again. The empty
    // string needs a pair of quotes or the argument would vanish from the command line, and
    // `<CODE>` needs them because a shell reads the angle brackets as redirections.
    const std::vector<std::pair<std::string, std::string>> shell = {
        {"C:\\Program Files\\vyn.exe", "'C:\\Program Files\\vyn.exe'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"aZ09-_./:@=+,", "aZ09-_./:@=+,"},
        {"<CODE>", "'<CODE>'"},
    };
    for (const auto& [in, out] : shell)
        EXPECT_EQ(shell_quote(in), out) << in;
    // Backslashes matter only in front of a double quote. In `C:\a b\` the last one is doubled so
    // that it does not escape the closing quote, while the one after `C:` stays single. In `a\"b`
    // the backslash is doubled and one more escapes the quote, which makes three. `plain\path` has
    // nothing to protect and stays bare.
    const std::vector<std::pair<std::string, std::string>> windows = {
        {"C:\\a b\\", "\"C:\\a b\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"", "\"\""},
        {"plain\\path", "plain\\path"},
    };
    for (const auto& [in, out] : windows)
        EXPECT_EQ(windows_arg_quote(in), out) << in;
}

TEST(Elevation, ManualCommandMasksSecretsAndNamesTheHome) {
    // Secrets come in both spellings, as a word of their own after the option and joined to it by
    // `=`. Both must be masked, and the option names must stay readable.
    const std::vector<std::string> args = {"subnet", "join", "lab", "--code", "123456", "--admin-code=654321",
                                           "--token", "t0k"};
    // The home holds a space, so the whole `VYN_HOME=...` assignment is quoted as one word for
    // env. The masks appear bare, although `shell_quote` would put quotes around `<CODE>`.
    const std::string shown = manual_elevation_command(true, "/h/my home", "/usr/bin/vyn", args);
    EXPECT_EQ(shown,
              "sudo env 'VYN_HOME=/h/my home' /usr/bin/vyn subnet join lab --code <CODE> --admin-code=<CODE> "
              "--token <CODE>");
    // With an empty home there is nothing to set, so the `env` part is left out altogether.
    EXPECT_EQ(manual_elevation_command(true, "", "vyn", {"subnet", "show-code"}), "sudo vyn subnet show-code");
    EXPECT_EQ(manual_elevation_command(false, "/h", "C:\\v y\\vyn.exe", {"subnet", "create", "lab"}),
              "run as administrator:\n  'C:\\v y\\vyn.exe' subnet create lab");
}

TEST(Elevation, TheCopyGetsItsHomeAMarkerAndTheArgumentsAsTyped) {
    // The code must come through unmasked in all three vectors, because the copy runs with it,
    // whereas the manual command is only shown to the user.
    const RerunTarget target{"/usr/bin/vyn", {"subnet", "join", "lab", "--code", "123456"}, "/h"};
    EXPECT_THAT(sudo_argv(target), ElementsAre("sudo", "env", "VYN_HOME=/h", "VYN_ELEVATED_RERUN=sudo",
                                               "/usr/bin/vyn", "subnet", "join", "lab", "--code", "123456"));
    // `env` stands after the elevating program, so the variables are set on the elevated side and
    // do not depend on what that program lets through from the caller's environment.
    EXPECT_THAT(pkexec_argv(target), ElementsAre("pkexec", "env", "VYN_HOME=/h", "VYN_ELEVATED_RERUN=pkexec",
                                                 "/usr/bin/vyn", "subnet", "join", "lab", "--code", "123456"));
    // sudo runs here as well, but the marker says `terminal`: the copy has to know that it sits in
    // a window of its own.
    EXPECT_THAT(terminal_sudo_argv("xterm", target),
                ElementsAre("xterm", "-e", "sudo", "env", "VYN_HOME=/h", "VYN_ELEVATED_RERUN=terminal",
                            "/usr/bin/vyn", "subnet", "join", "lab", "--code", "123456"));
}

TEST(Elevation, TerminalEmulatorsAreTriedInOrderOnPath) {
    test_support::TempDir dir;
    // Both names exist in the directory, so only the order of preference can decide between them.
    // The files get no execute bit; a lookup that tested for it would need them marked here.
    for (const char* name : {"konsole", "xterm"})
        std::ofstream(dir.path / name) << "#!/bin/sh\n";
    test_support::ScopedEnv path("PATH", dir.path.c_str());
    EXPECT_EQ(find_terminal_emulator(), std::optional<std::string>("konsole"));
    test_support::ScopedEnv none("PATH", nullptr);
    EXPECT_EQ(find_terminal_emulator(), std::nullopt);
}

TEST(Elevation, ACopyNeverStartsAnother) {
    test_support::ScopedEnv marker("VYN_ELEVATED_RERUN", "sudo");
    test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
    // `VYN_ELEVATED_RERUN` is the variable the argument vectors above set, so this call sees what
    // a started copy sees. `handled` must be false, or one copy could start the next without end.
    auto rerun = elevate_and_rerun({"subnet", "show-code"});
    EXPECT_FALSE(rerun.handled);
}

TEST(Elevation, VisiblePauseOnlyInAWindowTheTerminalRouteOpened) {
    // Anything but the terminal route's marker returns without reading.
    for (const char* marker : {static_cast<const char*>(nullptr), "sudo", "pkexec"}) {
        test_support::ScopedEnv env("VYN_ELEVATED_RERUN", marker);
        ::testing::internal::CaptureStderr();
        // The `terminal` marker is not in the list, since a real pause would leave the test
        // waiting for input. Empty standard error shows that no prompt was printed either.
        elevated_window_pause();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// Every command that needs elevation hands the run to a started copy: its exit
// code is the command's, and the command itself prints and writes nothing.
TEST(Elevation, AStartedCopyEndsEachCommandWithItsCode) {
    test_support::TempDir dir;
    const fs::path home = dir.path / "home";
    fs::create_directories(store::identity_dir_in(home));
    // The state on disk must satisfy what the commands are asked for: `show-code` names the subnet
    // `lab`, and the engine room reset names both `lab` and the adapter `fakeh`.
    std::ofstream(store::subnet_path_in(home))
        << R"({"subnets":[{"name":"lab","seed_hex":"3132333435363738393031323334353637383930","epoch":1,"created":"5"}]})";
    fs::create_directories(store::trust_dir_in(home));
    std::ofstream(store::engine_room_path_in(home)) << R"({"home_subnet":"lab","adapter":"fakeh","provisioned_ms":1})";
    fs::create_directories(dir.path / "fakeh");
    std::ofstream(dir.path / "fakeh" / "manifest.toml")
        << "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
           "hostable_types = [\"LiveAgent\"]\n";
    fs::create_directories(store::adapters_dir_in(home));
    // The adapter's directory and manifest are written first, because registration is given that
    // directory.
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home), dir.path / "fakeh", 1).has_value());
    // Stands in for the elevated copy, so no process is started. `true` says the run was handled,
    // and 7 differs from the 0 of a command that succeeded by itself.
    const auto copy = [] { return ElevatedRerun{true, 7}; };
    const auto no_daemon = [](const fs::path&) { return DaemonOnline{}; };
    const auto now = [] { return std::uint64_t{59}; };
    std::vector<std::pair<std::string, std::function<int()>>> commands = {
        {"create", [&] { return subnet_create_in(CreateRun{home, false, now, no_daemon, copy}, "new", true, false); }},
        {"show-code", [&] { return subnet_show_code_in(home, "lab", false, false, 59, copy); }},
        {"join", [&] {
             // The broker connection fails with NotFound, so the join cannot depend on a broker
             // running on the test machine.
             JoinRun run{home, false, now, no_daemon, [] {
                             return std::expected<wire::BrokerClient, wire::IoError>(std::unexpected(
                                 wire::IoError{wire::IoError::Kind::NotFound, "no broker", {}}));
                         },
                         copy};
             return subnet_join_in(run, "other", "123456", false);
         }},
        {"engine-room reset", [&] {
             EngineRoomRun run{home, std::nullopt, ElevationStatus::NotElevated, now, copy};
             return engine_room_command_in(run, "lab", "fakeh");
         }},
    };
    // Read after the setup and before the first command, so a difference at the end can only come
    // from the commands.
    const std::string subnets_before = test_support::read_file(store::subnet_path_in(home));
    const std::string room_before = test_support::read_file(store::engine_room_path_in(home));
    for (auto& [name, run] : commands) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both captures are closed before the first check. Otherwise a failure message of the test
        // framework would land in the captured output.
        const int code = run();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 7) << name << err;
        EXPECT_EQ(out + err, "") << name;
    }
    // `create` and `join` use the names `new` and `other`, which the file lacks, so an entry
    // written by either would show up here.
    EXPECT_EQ(test_support::read_file(store::subnet_path_in(home)), subnets_before);
    EXPECT_EQ(test_support::read_file(store::engine_room_path_in(home)), room_before);
}

}  // namespace
}  // namespace vyn::cli::elevation_test
