// Elevation: whether the command line runs elevated, how a command that needs
// it re-runs itself elevated (sudo, pkexec, a terminal emulator running sudo),
// the one-line command shown when it cannot, and the pause that keeps a
// terminal window opened for the elevated copy readable.
//
// The elevated copy is told its home explicitly (`env VYN_HOME=<home>`), since
// sudo resets the environment and pkexec clears it, and carries a marker that
// keeps it from ever re-running itself: a sudo that does not elevate cannot
// loop.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::store {
struct ElevatedHome;
}

namespace vyn::cli {

enum class ElevationStatus { Elevated, NotElevated, Unknown };
enum class OsFamily { Windows, Linux, Other };
inline constexpr OsFamily this_os_family = OsFamily::Linux;

enum class ElevationRoute { InPlace, Sudo, UacRunas, Pkexec, TerminalSudo, Manual };

inline constexpr std::array<std::string_view, 4> TERMINAL_EMULATORS{"x-terminal-emulator", "gnome-terminal",
                                                                    "konsole", "xterm"};

// Set in the elevated copy's environment; its value names the route that
// started it ("sudo", "pkexec", "terminal").
inline constexpr std::string_view elevated_copy_marker = "VYN_ELEVATED_RERUN";

// Effective uid 0, asked anew on every call. VYN_TEST_FORCE_UNELEVATED=1
// lowers it to NotElevated (tests run as root); nothing raises it.
ElevationStatus is_elevated();
bool needs_elevation(ElevationStatus status);

ElevationRoute elevation_route(OsFamily os, ElevationStatus status, bool interactive, bool display,
                               bool pkexec_found, bool terminal_found);

// What the elevated copy runs: this program, its arguments as typed, and the
// home it must work on (empty when none could be resolved).
struct RerunTarget {
    std::string exe;
    std::vector<std::string> args;
    std::string home;
};

std::vector<std::string> sudo_argv(const RerunTarget& target);
std::vector<std::string> pkexec_argv(const RerunTarget& target);
std::vector<std::string> terminal_sudo_argv(std::string_view terminal, const RerunTarget& target);

// The command a user runs by hand: "sudo env VYN_HOME=<home> <exe> <args>"
// off Windows, each word shell-quoted; the values of --code, --admin-code and
// --token are shown as <CODE>. An empty home leaves out the `env` part.
std::string manual_elevation_command(bool posix, std::string_view home, std::string_view exe,
                                     const std::vector<std::string>& args);

std::string shell_quote(std::string_view word);
std::string windows_arg_quote(std::string_view word);

std::string show_code_elevation_text(std::string_view subnet);

std::optional<std::string> find_terminal_emulator();

// Only in a copy that the terminal route opened (its marker says so): waits
// for Enter so the window does not vanish with what it showed.
void elevated_window_pause();
// The pause, when this run is elevated.
void pause_if_elevated();

// The outcome of a re-run attempt: `handled` when an elevated copy was
// started; its exit code is then the command's.
struct ElevatedRerun {
    bool handled = false;
    int exit_code = 0;
};
using RerunElevated = std::function<ElevatedRerun()>;

// This process's arguments after the program path.
std::vector<std::string> process_args_after_program();

ElevatedRerun elevate_and_rerun(const std::vector<std::string>& args);
ElevatedRerun rerun_elevated_same_args();

// Gives what this elevated run made in the home back to the user it runs for
// (see store::give_home_back); a failure is said in one line.
void give_back_elevated_home(const store::ElevatedHome& where);

// The manual command for this program and this process's arguments, on `home`.
std::string manual_rerun_command(std::string_view home);

}  // namespace vyn::cli
