#pragma once
// The one runner of the helper programs that read and change the host
// firewall (one run is a "leg"): the program with its arguments, standard
// input from /dev/null, both outputs drained at once by two reader threads
// and capped, a caller's time limit after which the child's process group is
// killed, every way a run can fail turned into one text that begins with the
// program's name, and one trace line per leg on standard error:
//
//     auto out = run_firewall_leg("verify-query", "powershell.exe", args, std::chrono::seconds(30));
//     // stderr: bootstrap-firewall leg=verify-query program=powershell.exe wall_ms=812 outcome=completed

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/limits.hpp"

namespace vyn::web {

// What each output stream keeps; a reader takes one byte more, to tell a
// stream that went past it.
inline constexpr std::size_t firewall_capture_bytes = proto::limits::firewall_output_bytes;
inline constexpr std::size_t firewall_reader_bytes = firewall_capture_bytes + 1;
inline constexpr std::chrono::milliseconds firewall_wait_step{10};

struct FirewallCommandRun {
    // Standard output on a successful exit, untrimmed; else the failure text.
    std::expected<std::string, std::string> output;
    bool killed = false;  // the runner ended the child because its time ran out
};

// The failure texts, in the order the runner meets them:
//   "<program>: <error>"                        the child could not be started
//   "<program>: firewall command timed out"     the limit ran out (killed)
//   "<program>: waiting failed: <error>"        asking for the child's exit failed
//   "<program>: firewall output did not complete"
//   "<program>: reading output: <error>"
//   "<program>: firewall output exceeded 1048576 bytes"
//   "<program>: non-UTF-8 output"
//   "<program>: exit exit code: <n>: <standard error, trimmed>"  (or "signal: <n>")
FirewallCommandRun run_firewall_command(std::string_view program, const std::vector<std::string>& args,
                                        std::chrono::nanoseconds limit);

// "exit code: N", or "signal: N" for a child a signal ended.
std::string firewall_exit_status_text(std::optional<int> exit_code, std::optional<int> signal);

// Where a leg's trace line goes; empty: standard error.
using FirewallTrace = std::function<void(std::string_view line)>;

// "bootstrap-firewall leg=<leg> program=<program> wall_ms=<ms> outcome=<completed|failed|killed>"
std::string firewall_trace_line(std::string_view leg, std::string_view program, std::uint64_t wall_ms,
                                const FirewallCommandRun& run);

// run_firewall_command, then the trace line with the whole milliseconds the run took.
std::expected<std::string, std::string> run_firewall_leg(std::string_view leg, std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::nanoseconds limit,
                                                         const FirewallTrace& trace = {});

}  // namespace vyn::web
