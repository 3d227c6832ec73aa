// Launching the daemon detached when a command needs one: a ladder of launch
// methods (rungs) tried in order until one starts the process. On this
// platform the breakaway rung (a process in a session of its own, adopted away
// from the launcher) is the one that works; wmi and schtasks report that they
// are unavailable and the ladder goes on.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/sys/process.hpp"

namespace vyn::daemon {

enum class Rung { Wmi, Schtasks, Breakaway, InJob };
using Ladder = std::array<Rung, 4>;

// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB": the word of lines and of the marker file.
std::string_view rung_word(Rung rung);

// The ladder for a value of VYN_FORCE_LAUNCH_RUNG: exactly "wmi", "schtasks",
// "breakaway" or "injob" gives that rung four times; anything else, or no
// value, the default wmi, schtasks, breakaway, injob.
Ladder launch_ladder_for(std::optional<std::string_view> forced);

struct LaunchOutcome {
    Rung rung;
    sys::Pid pid = 0;
};

// One rung's attempt: the process id, or the rung's error text.
using RungAttempt = std::function<std::expected<sys::Pid, std::string>(Rung, const std::filesystem::path&,
                                                                       const std::vector<std::string>&)>;

// The WMI and scheduled-task rungs have no counterpart here: they report so
// and the ladder moves on.
std::expected<sys::Pid, std::string> launch_via_wmi(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);
std::expected<sys::Pid, std::string> launch_via_schtasks(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args);

// The rungs of this platform. Every rung passes the environment to the new
// process as an environment array, never inside a command text.
std::expected<sys::Pid, std::string> launch_rung(Rung rung, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// Tries the rungs in order; the first success ends the ladder. Otherwise the
// error of the last rung tried.
std::expected<LaunchOutcome, std::string> launch_ladder(const Ladder& ladder,
                                                        const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const RungAttempt& attempt = launch_rung);

// The ladder chosen by VYN_FORCE_LAUNCH_RUNG, then the DAEMON_LAUNCH_VIA_ line,
// the marker file of VYN_LAUNCH_RUNG_MARKER and, for injob, DETACH_IN_JOB.
std::expected<sys::Pid, std::string> launch_via_rungs(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const RungAttempt& attempt = launch_rung);

// Starts "daemon run --detached" of this executable in the background: as the
// user who elevated this process when there is one, else through the rungs.
std::expected<void, std::string> daemon_launch_detached();

// The same for any program and arguments.
std::expected<void, std::string> launch_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

}  // namespace vyn::daemon
