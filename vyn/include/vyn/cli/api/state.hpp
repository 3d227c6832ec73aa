// The `state` verb's own argument work, done before the caller proof: the
// turn payload (read only when a flag asks for it: a hook's inherited idle
// standard input must never block it), the `--mid` check, and whether the
// adapter's short forms are parsed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// The refusal of a check: its one line is already printed.
struct StateRefused {
    int code = 1;
};

// Both flags: STATE_PAYLOAD_AMBIGUOUS; a file that does not read:
// STATE_PAYLOAD_UNREADABLE. Standard input is read to its end, what came
// before a read error counting as the payload. `read_stdin` stands in for
// standard input (none: the process's).
std::expected<std::optional<std::string>, StateRefused> read_state_payload(
    bool payload_stdin, const std::optional<std::string>& payload_file, proto::Sink* err = nullptr,
    std::string (*read_stdin)() = nullptr);

// Only with `--mid`: STATE_MID_ON_IDLE for "idle", else STATE_MID_NO_PAYLOAD
// without a payload. Runs before the state word is judged.
std::expected<void, StateRefused> check_mid_flag(std::string_view state, bool mid, bool has_payload,
                                                 proto::Sink* err = nullptr);

// USER_INPUT, AGENT_OUTPUT or nothing (no event, no short-form work).
std::optional<std::string_view> payload_kind(std::string_view state, bool has_payload, bool mid);

// False without a manifest; otherwise the manifest's own switch.
bool shortform_enabled(const runtime::manifest::Manifest* manifest);

// The turn-state body, after the caller proof: moves the endpoint between
// busy and idle (`.idle`), keeps `.activity`, arms the echo gate at idle,
// reports the payload to the io bus and, at idle, asks a running daemon to
// inject what queued while the agent was busy. 0, or 1 with STATE_FAIL or
// the USAGE line; every line goes to standard error.
int api_state(std::string_view id, std::string_view state, bool no_gate,
              const std::optional<std::string>& payload, bool shortform, bool mid);

// Rewrites `.activity` with the new state and now, then touches the home's
// activity-flip trigger, unless the state did not change and `.activity`
// reads. Failures are ignored.
void record_activity(const std::filesystem::path& dir, bool idle, bool same_state);

// The daemon's parked drain of the endpoint, only when a daemon answers.
void kick_parked_drain(std::string_view id);

// `echo-gate set|clear`, after the caller proof.
int api_echo_gate(std::string_view id, std::string_view action);

}  // namespace vyn::cli::api
