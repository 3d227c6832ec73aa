// The elevated re-run: gathers the facts, picks the route and starts the
// elevated copy of this command; and the pause of a window opened for one.
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/program_path.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

namespace {

bool elev_env_set(const char* name) {
    auto value = sys::env_var(name);
    return value && !value->empty();
}

// Runs argv[0] with the rest on this terminal and waits: (ran, exit code).
// A child ended by a signal gives 1.
ElevatedRerun elev_run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    sys::SpawnSpec launch;
    launch.program = argv.front();
    launch.args.assign(argv.begin() + 1, argv.end());
    launch.input_fd = 0;
    launch.output_fd = 1;
    launch.error_fd = 2;
    auto child = sys::spawn_child(launch);
    if (!child) return {};
    auto status = child->wait_status(0xFFFFFFFF);
    if (!status || !*status) return {true, 1};
    return {true, (*status)->exit_code.value_or(1)};
}

RerunTarget elev_target(const std::vector<std::string>& args) {
    RerunTarget target{own_program_path(), args, {}};
    if (auto home = store::home_dir()) target.home = home->string();
    return target;
}

}  // namespace

std::vector<std::string> process_args_after_program() {
    auto args = sys::process_arguments(static_cast<sys::Pid>(::getpid()));
    if (!args || args->empty()) return {};
    return std::vector<std::string>(args->begin() + 1, args->end());
}

ElevatedRerun elevate_and_rerun(const std::vector<std::string>& args) {
    // A copy never starts another: a sudo that does not elevate cannot loop.
    if (elev_env_set(elevated_copy_marker.data())) return {};
    const bool interactive = ::isatty(0) == 1 && ::isatty(2) == 1;
    const bool display = elev_env_set("DISPLAY") || elev_env_set("WAYLAND_DISPLAY");
    std::optional<std::string> terminal;
    if (!interactive) terminal = find_terminal_emulator();
    const bool pkexec = !interactive && program_on_path("pkexec");
    const ElevationRoute route =
        elevation_route(this_os_family, is_elevated(), interactive, display, pkexec, terminal.has_value());
    switch (route) {
        case ElevationRoute::Sudo: {
            print_stderr("ELEVATING: re-running under sudo — you may be prompted for your password.\n");
            return elev_run_and_wait(sudo_argv(elev_target(args)));
        }
        case ElevationRoute::Pkexec: {
            print_stderr("ELEVATING: requesting privilege via pkexec (a polkit prompt will appear).\n");
            return elev_run_and_wait(pkexec_argv(elev_target(args)));
        }
        case ElevationRoute::TerminalSudo: {
            const auto argv = terminal_sudo_argv(*terminal, elev_target(args));
            sys::SpawnSpec launch;
            launch.program = argv.front();
            launch.args.assign(argv.begin() + 1, argv.end());
            if (!sys::spawn_detached(launch)) return {};
            print_stderr("Elevated terminal launched — complete the prompt in the new window.\n");
            return {true, 0};
        }
        case ElevationRoute::InPlace:
        case ElevationRoute::UacRunas:
        case ElevationRoute::Manual:
            break;
    }
    return {};
}

ElevatedRerun rerun_elevated_same_args() {
    return elevate_and_rerun(process_args_after_program());
}

std::string manual_rerun_command(std::string_view home) {
    return manual_elevation_command(this_os_family != OsFamily::Windows, home, own_program_path(),
                                    process_args_after_program());
}

void give_back_elevated_home(const store::ElevatedHome& where) {
    if (auto problem = store::give_home_back(where)) print_stderr(fmt::format("HOME_OWNER_WARN: {}\n", *problem));
}

void elevated_window_pause() {
    // Only the window the terminal route opened closes with this process.
    if (sys::env_var(elevated_copy_marker.data()) != std::optional<std::string>("terminal")) return;
    print_stderr("\nDone — you can close this window.\n");
    print_stderr("Press Enter to close… ");
    std::string ignored;
    std::getline(std::cin, ignored);
}

void pause_if_elevated() {
    if (is_elevated() == ElevationStatus::Elevated) elevated_window_pause();
}

}  // namespace vyn::cli
