// The rest state of a hosted endpoint (active, dormant, suspended): the rule
// that picks the next state for an event, and the transition that persists it
// in the endpoint's info.json, echoes an endpoint that leaves the active state,
// wakes one that comes back, and closes or relaunches its shells. Nothing is
// held in memory between transitions; the record is the only state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon::lifecycle {

enum class RestState { Active, Dormant, Suspended };

// "active", "dormant", "suspended".
std::string_view rest_state_word(RestState state);
// "Active", "Dormant", "Suspended".
std::string_view rest_state_debug(RestState state);
// Exactly one of the three words; any other text (another case included) is no state.
std::optional<RestState> rest_state_from_word(std::string_view word);

struct RestEvent {
    enum class Kind { Detach, Shift, Suspend, Tick, Wake };
    Kind kind = Kind::Wake;
    std::uint64_t now_ms = 0;  // Tick only
    static RestEvent detach() { return {Kind::Detach, 0}; }
    static RestEvent shift() { return {Kind::Shift, 0}; }
    static RestEvent suspend() { return {Kind::Suspend, 0}; }
    static RestEvent tick(std::uint64_t now) { return {Kind::Tick, now}; }
    static RestEvent wake() { return {Kind::Wake, 0}; }
};

// The REST edge's record word: "suspend" and "wake" exactly, nothing else.
std::optional<RestEvent> rest_event_from_edge_word(std::string_view word);

struct RestShift {
    RestState from = RestState::Active;
    RestState to = RestState::Active;
    bool left_active = false;
    bool operator==(const RestShift&) const = default;
};

struct RestView {
    RestState state = RestState::Active;
    std::optional<std::uint64_t> dormant_since_ms;
    std::optional<std::uint64_t> auto_suspend_after_ms;
};

std::optional<RestView> endpoint_rest_state_read(const std::filesystem::path& endpoint_dir);
bool endpoint_is_resting(const std::filesystem::path& endpoint_dir);

RestState rest_effective_state(bool live, bool unbound, std::optional<RestState> recorded);
// `period` is the one in force (the endpoint's own, else the caller's default);
// 0 means no period.
std::optional<RestState> rest_next_state(RestState from, std::optional<std::uint64_t> dormant_since_ms,
                                         const RestEvent& event, std::optional<std::uint64_t> period);

// Actions of one transition. The echo may report an error text; the wake cannot.
using RestEchoAction = std::function<std::optional<std::string>(std::string_view id)>;
using RestWakeAction = std::function<void(std::string_view id)>;

// Nothing when no transition applies (nothing written, no action run).
std::expected<std::optional<RestShift>, std::string> rest_transition_with_echo(
    const std::filesystem::path& endpoint_dir, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, std::uint64_t now_ms, std::string_view id,
    const RestEchoAction& echo, const RestWakeAction& wake, std::optional<bool> live_override);

// The services a transition reaches in later parts of the system. Until they
// are wired, the cascade closes and relaunches nothing and the notification
// surfacing is skipped, as when the store does not open.
struct RestHooks {
    // One warning text per shell that failed ("{shell}: close: {error}" or
    // "{shell}: relaunch: {error}").
    std::function<std::vector<std::string>(const std::filesystem::path& endpoint_root, std::string_view id,
                                           bool suspending, bool waking)>
        shell_cascade;
    // Surfaces the endpoint's pending notifications (re-surface interval in ms).
    std::function<void(std::string_view id, std::uint64_t resurface_ms)> surface_notifications;
    // Where "SHELL_CASCADE_WARN" lines go; standard error when unset.
    std::function<void(std::string_view line)> warn_line;
};

inline constexpr std::uint64_t rest_resurface_interval_ms = 3'600'000;

// The default echo: touch ".echo-edge" in the endpoint directory; never an error.
void rest_default_echo(const std::filesystem::path& endpoint_dir);
// The default wake: surface notifications (when wired), then touch "sync-pull-now".
void rest_default_wake(const std::filesystem::path& home, std::string_view id, const RestHooks& hooks);
// The cascade for an applied shift, with its warnings written as lines.
void rest_shell_cascade(const std::filesystem::path& endpoint_root, std::string_view id,
                        const RestShift& shift, const RestHooks& hooks);

// Runs in the given home (tests) or the process's own home.
std::expected<std::optional<RestShift>, std::string> endpoint_rest_transition_in(
    const std::filesystem::path& home, std::string_view id, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, std::optional<bool> live_override, const RestHooks& hooks,
    std::uint64_t now_ms);
std::expected<std::optional<RestShift>, std::string> endpoint_rest_transition(
    std::string_view id, const RestEvent& event, std::optional<std::uint64_t> default_period_ms,
    std::optional<bool> live_override, const RestHooks& hooks = {});
std::expected<std::optional<RestShift>, std::string> rest_transition_request(
    std::string_view id, const RestEvent& event, std::optional<std::uint64_t> default_period_ms,
    const RestHooks& hooks = {});

// Creates the parent directories and writes the file empty; false on failure.
bool trigger_file_touch(const std::filesystem::path& path);
// Deletes the file; true when it was there.
bool trigger_file_take(const std::filesystem::path& path);

}  // namespace vyn::daemon::lifecycle
