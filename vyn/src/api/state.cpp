/*
 * Switches an endpoint between busy and idle and passes on the payload that came with the change.
 * The .idle file is the state itself: present means idle, absent means busy. api_state updates
 * that file, records when the state began, prints the new state and then reports the payload;
 * going idle also nudges the daemon to deliver waiting input. read_state_payload and
 * check_mid_flag are checks for a caller to make beforehand, since api_state does not call them.
 */
#include "vyn/cli/api/state.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/core/help_text.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/shortform.hpp"
#include "vyn/cli/send/services.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

// Returns the refusal value, so a check can print its reason and build its error in one
// expression.
StateRefused state_line(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
    return StateRefused{};
}

std::string read_all_stdin() {
    return sys::read_stdin_all();
}

std::uint64_t state_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Marker files are created or truncated whole: concurrent hooks of one
// endpoint leave the last writer's state.
sys::Result<void> touch_marker(const std::filesystem::path& path) {
    return sys::write_file(path, "", 0600);
}

// The turn's payload to the io bus, then its short forms to dispatch when
// the adapter leaves them to the core.
void report_payload(std::string_view id, std::optional<std::string_view> kind,
                    const std::optional<std::string>& payload, bool shortform, bool mid) {
    if (!kind || !payload) return;
    emit_state_io_event(id, *kind, *payload, mid);
    if (shortform) run_shortform(id, *payload, mid);
}

}  // namespace

// Three results are possible: a payload, no payload because no source was named, or a refusal
// already printed. Empty stdin or an empty file still counts as a payload, an empty string. Naming
// both sources is refused before either is read.
std::expected<std::optional<std::string>, StateRefused> read_state_payload(
    bool payload_stdin, const std::optional<std::string>& payload_file, proto::Sink* err,
    std::string (*read_stdin)()) {
    if (payload_stdin && payload_file)
        return std::unexpected(state_line(
            err,
            "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one"));
    // Stdin is read only when asked for, because reading an inherited pipe that nobody closes
    // would block the hook. The function pointer lets a caller replace the reader; null selects
    // the real one.
    if (payload_stdin) return (read_stdin ? read_stdin : read_all_stdin)();
    if (payload_file) {
        auto text = sys::read_given_file(*payload_file);
        if (!text)
            return std::unexpected(state_line(
                err, fmt::format("STATE_PAYLOAD_UNREADABLE:{}: {}", *payload_file, text.error().message())));
        return std::move(*text);
    }
    return std::nullopt;
}

// Refuses the two contradictory uses of --mid. The idle check comes first, so idle with --mid and
// no payload gets the idle message.
std::expected<void, StateRefused> check_mid_flag(std::string_view state, bool mid, bool has_payload,
                                                 proto::Sink* err) {
    if (!mid) return {};
    if (state == "idle")
        return std::unexpected(
            state_line(err,
                       "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the "
                       "turn's close; drop one of them"));
    if (!has_payload)
        return std::unexpected(state_line(err,
                                          "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; "
                                          "pass --payload-stdin or --payload-file"));
    return {};
}

// Names the event for a payload. Busy gives USER_INPUT, or AGENT_OUTPUT when mid is set; idle
// gives AGENT_OUTPUT. Idle with mid gives nothing, so report_payload stays silent even if
// check_mid_flag was skipped.
std::optional<std::string_view> payload_kind(std::string_view state, bool has_payload, bool mid) {
    if (!has_payload) return std::nullopt;
    if (state == "busy") return mid ? "AGENT_OUTPUT" : "USER_INPUT";
    if (state == "idle" && !mid) return "AGENT_OUTPUT";
    return std::nullopt;
}

// A null manifest means disabled.
bool shortform_enabled(const runtime::manifest::Manifest* manifest) {
    return manifest && runtime::manifest::manifest_shortform_enabled(*manifest);
}

// same_state tells whether the endpoint was already in the state being set. The early return also
// needs a recorded start time, so an endpoint without one gets it on the next call even if its
// state did not change.
void record_activity(const std::filesystem::path& dir, bool idle, bool same_state) {
    // A state that did not change keeps the time it began.
    if (same_state && store::endpoint_activity(dir).since_ms) return;
    store::write_activity(dir, idle, state_now_ms());
    auto home = store::home_dir();
    if (!home) return;
    const auto identity = store::identity_dir_in(*home);
    // The shared activity-flip marker is touched after the activity is written, and just when the
    // identity directory exists or can be made. Failing here costs the marker, not the recorded
    // state.
    if (!sys::create_dirs(identity, 0700)) return;
    (void)touch_marker(identity / "activity-flip");
}

// Does nothing when no daemon answers the probe, which comes first so that the paths are not
// resolved for nothing. The outcome of the injection is dropped: the state change has already
// succeeded.
void kick_parked_drain(std::string_view id) {
    if (!daemon::daemon_probe_alive()) return;
    auto home = store::home_dir();
    auto root = store::endpoint_root_dir();
    if (!home || !root) return;
    (void)inject_into_endpoint(*home, *root, id, state_now_ms());
}

int api_state(std::string_view id, std::string_view state, bool no_gate,
              const std::optional<std::string>& payload, bool shortform, bool mid) {
    if (state != "idle" && state != "busy") {
        (void)state_line(nullptr, fmt::format("USAGE: state must be busy|idle, got {}", state));
        return 1;
    }
    auto root = store::endpoint_root_dir();
    // Carries a root error over into the directory result, so the one check below covers both
    // failures.
    auto dir = root ? store::endpoint_dir_in(*root, id) : store::IoResult<store::Path>(std::unexpected(root.error()));
    if (!dir) {
        (void)state_line(nullptr, fmt::format("STATE_FAIL:{}: {}", id, dir.error().text()));
        return 1;
    }
    const auto kind = payload_kind(state, payload.has_value(), mid);
    // Must be read before .idle is written or removed below; afterwards it would always match the
    // new state and record_activity would see no change.
    const bool was_idle = store::is_idle_in(*dir);
    if (state == "idle") {
        // Failing to write .idle ends the call, since the endpoint would still read as busy while
        // the output claimed idle.
        if (auto written = touch_marker(*dir / ".idle"); !written) {
            (void)state_line(nullptr, fmt::format("STATE_FAIL:{}: {}", id, written.error().message()));
            return 1;
        }
        record_activity(*dir, true, was_idle);
        // Arms the gate by creating .more-done. With no_gate the file is left as it is, not
        // removed.
        if (!no_gate) (void)touch_marker(*dir / ".more-done");
        (void)state_line(nullptr, fmt::format("IDLE:{}{}", id, no_gate ? " (no-gate)" : " (gate-armed)"));
        report_payload(id, kind, payload, shortform, mid);
        // Comes last, so .idle is in place and the finished turn's payload has been reported
        // before new input can start another turn.
        kick_parked_drain(id);
        return 0;
    }
    (void)sys::remove_file(*dir / ".idle");
    // For busy the state is unchanged when the endpoint was not idle, hence the negation.
    record_activity(*dir, false, !was_idle);
    (void)state_line(nullptr, fmt::format("BUSY:{}", id));
    report_payload(id, kind, payload, shortform, mid);
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_state(Command& cmd) {
    constexpr const char* about = "Set activity state busy|idle (also arms the echo-gate sentinel)";
    // The word is not limited by a value parser here; api_state rejects anything but busy or idle
    // with a usage line.
    cmd.arg(positional(&State::state).required().help("busy or idle (judged after the payload checks)"))
        .arg(positional(&State::id).required())
        .arg(flag(&State::no_gate))
        .arg(flag(&State::payload_stdin)
                 .help("Read the IO payload from **stdin**. Explicit because this verb is fired by adapters "
                       "on every hook: sniffing a non-tty stdin would block forever on an inherited-but-idle "
                       "pipe, wedging the hook"))
        .arg(option(&State::payload_file).help("Read the IO payload from a file"))
        .arg(flag(&State::mid)
                 .help("This payload is a MID-TURN span of agent output, not the turn's close: it is "
                       "reported `busy` "
                       "(the agent is still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and "
                       "refused with "
                       "no payload — both are contradictions rather than events"));
    auth_flags_define(cmd);
    cmd.about(about).long_about(paragraphs(
        about, {"Optionally carries the turn's IO payload for the event funnel: `busy` carries the "
                "USER_INPUT payload, `idle` the AGENT_OUTPUT end-of-turn payload. With no payload "
                "the call behaves exactly as it always has and emits nothing."}));
}

}  // namespace vyn::cli::api_verb
