// The decisions and texts of the elevated re-run: the route, the copy's
// argument vectors, the manual command and its quoting.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/core/program_path.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

namespace {

// Values that are secrets: shown as a placeholder, passed to the copy as typed.
constexpr std::array<std::string_view, 3> elev_secret_options{"--code", "--admin-code", "--token"};
constexpr std::string_view elev_secret_shown = "<CODE>";

bool elev_is_secret_option(std::string_view word) {
    return std::find(elev_secret_options.begin(), elev_secret_options.end(), word) != elev_secret_options.end();
}

bool elev_shell_safe(std::string_view word) {
    if (word.empty()) return false;
    constexpr std::string_view punctuation = "-_./:@=+,";
    return std::all_of(word.begin(), word.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// The copy's prefix: `env VYN_HOME=<home> VYN_ELEVATED_RERUN=<route>`, then
// the program and its arguments.
std::vector<std::string> elev_copy_words(const RerunTarget& target, std::string_view route) {
    std::vector<std::string> words{"env"};
    if (!target.home.empty()) words.push_back("VYN_HOME=" + target.home);
    words.push_back(fmt::format("{}={}", elevated_copy_marker, route));
    words.push_back(target.exe);
    words.insert(words.end(), target.args.begin(), target.args.end());
    return words;
}

}  // namespace

ElevationStatus is_elevated() {
    if (proto::tunable_on("VYN_TEST_FORCE_UNELEVATED")) return ElevationStatus::NotElevated;
    return sys::process_is_elevated() ? ElevationStatus::Elevated : ElevationStatus::NotElevated;
}

bool needs_elevation(ElevationStatus status) {
    return status != ElevationStatus::Elevated;
}

ElevationRoute elevation_route(OsFamily os, ElevationStatus status, bool interactive, bool display,
                               bool pkexec_found, bool terminal_found) {
    if (status == ElevationStatus::Elevated) return ElevationRoute::InPlace;
    switch (os) {
        case OsFamily::Windows:
            return interactive ? ElevationRoute::UacRunas : ElevationRoute::Manual;
        case OsFamily::Linux:
            if (interactive) return ElevationRoute::Sudo;
            if (display && pkexec_found) return ElevationRoute::Pkexec;
            if (display && terminal_found) return ElevationRoute::TerminalSudo;
            return ElevationRoute::Manual;
        case OsFamily::Other:
            break;
    }
    return ElevationRoute::Manual;
}

std::vector<std::string> sudo_argv(const RerunTarget& target) {
    std::vector<std::string> argv{"sudo"};
    auto words = elev_copy_words(target, "sudo");
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::vector<std::string> pkexec_argv(const RerunTarget& target) {
    std::vector<std::string> argv{"pkexec"};
    auto words = elev_copy_words(target, "pkexec");
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::vector<std::string> terminal_sudo_argv(std::string_view terminal, const RerunTarget& target) {
    std::vector<std::string> argv{std::string(terminal), "-e", "sudo"};
    auto words = elev_copy_words(target, "terminal");
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::string shell_quote(std::string_view word) {
    if (elev_shell_safe(word)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string windows_arg_quote(std::string_view word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    out.append(backslashes, '\\');
    out += '"';
    return out;
}

std::string manual_elevation_command(bool posix, std::string_view home, std::string_view exe,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> words{shell_quote(exe)};
    bool hide_next = false;
    for (const auto& arg : args) {
        if (hide_next) {
            words.emplace_back(elev_secret_shown);
            hide_next = false;
            continue;
        }
        const auto eq = arg.find('=');
        if (arg.starts_with("--") && eq != std::string::npos && elev_is_secret_option(std::string_view(arg).substr(0, eq))) {
            words.push_back(shell_quote(arg.substr(0, eq + 1)) + std::string(elev_secret_shown));
            continue;
        }
        hide_next = elev_is_secret_option(arg);
        words.push_back(shell_quote(arg));
    }
    const std::string joined = fmt::format("{}", fmt::join(words, " "));
    if (!posix) return fmt::format("run as administrator:\n  {}", joined);
    if (home.empty()) return fmt::format("sudo {}", joined);
    return fmt::format("sudo env {} {}", shell_quote(fmt::format("VYN_HOME={}", home)), joined);
}

std::string show_code_elevation_text(std::string_view subnet) {
    return fmt::format(
        "ELEVATION_REQUIRED: showing the code for subnet '{}' off this node needs an elevated process (run as "
        "administrator / root). Without elevation, read the current code from your authenticator app instead — "
        "the seed was provisioned there at pairing.",
        subnet);
}

std::optional<std::string> find_terminal_emulator() {
    for (auto name : TERMINAL_EMULATORS)
        if (program_on_path(name)) return std::string(name);
    return std::nullopt;
}

}  // namespace vyn::cli
