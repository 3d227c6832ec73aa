#include "vyn/daemon/lifecycle/rest_state.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/proto/emit.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::daemon::lifecycle {

namespace {

std::uint64_t rest_wall_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string_view rest_state_word(RestState state) {
    switch (state) {
        case RestState::Active:
            return "active";
        case RestState::Dormant:
            return "dormant";
        case RestState::Suspended:
            return "suspended";
    }
    return "active";
}

std::string_view rest_state_debug(RestState state) {
    switch (state) {
        case RestState::Active:
            return "Active";
        case RestState::Dormant:
            return "Dormant";
        case RestState::Suspended:
            return "Suspended";
    }
    return "Active";
}

std::optional<RestState> rest_state_from_word(std::string_view word) {
    if (word == "active") return RestState::Active;
    if (word == "dormant") return RestState::Dormant;
    if (word == "suspended") return RestState::Suspended;
    return std::nullopt;
}

std::optional<RestEvent> rest_event_from_edge_word(std::string_view word) {
    if (word == "suspend") return RestEvent::suspend();
    if (word == "wake") return RestEvent::wake();
    return std::nullopt;
}

std::optional<RestView> endpoint_rest_state_read(const std::filesystem::path& endpoint_dir) {
    auto record = store::info_read(endpoint_dir);
    if (!record || !record->rest_state) return std::nullopt;
    auto state = rest_state_from_word(*record->rest_state);
    if (!state) return std::nullopt;
    return RestView{*state, record->dormant_since_ms, record->auto_suspend_after_ms};
}

bool endpoint_is_resting(const std::filesystem::path& endpoint_dir) {
    auto view = endpoint_rest_state_read(endpoint_dir);
    return view && view->state != RestState::Active;
}

RestState rest_effective_state(bool live, bool unbound, std::optional<RestState> recorded) {
    if (live) return recorded.value_or(RestState::Active);
    return unbound ? RestState::Dormant : RestState::Suspended;
}

std::optional<RestState> rest_next_state(RestState from, std::optional<std::uint64_t> dormant_since_ms,
                                         const RestEvent& event, std::optional<std::uint64_t> period) {
    using K = RestEvent::Kind;
    switch (from) {
        case RestState::Active:
            if (event.kind == K::Detach || event.kind == K::Shift) return RestState::Dormant;
            if (event.kind == K::Suspend) return RestState::Suspended;
            return std::nullopt;
        case RestState::Dormant:
            if (event.kind == K::Suspend) return RestState::Suspended;
            if (event.kind == K::Wake) return RestState::Active;
            if (event.kind == K::Tick) {
                if (!period || *period == 0 || !dormant_since_ms) return std::nullopt;
                const std::uint64_t elapsed =
                    event.now_ms > *dormant_since_ms ? event.now_ms - *dormant_since_ms : 0;
                if (elapsed >= *period) return RestState::Suspended;
            }
            return std::nullopt;
        case RestState::Suspended:
            if (event.kind == K::Wake) return RestState::Active;
            return std::nullopt;
    }
    return std::nullopt;
}

std::expected<std::optional<RestShift>, std::string> rest_transition_with_echo(
    const std::filesystem::path& endpoint_dir, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, std::uint64_t now_ms, std::string_view id,
    const RestEchoAction& echo, const RestWakeAction& wake, std::optional<bool> live_override) {
    auto record = store::info_read(endpoint_dir);
    if (!record)
        return std::unexpected(fmt::format("this endpoint {} — `vyn endpoint list` shows where it lives",
                                           "is not hosted on this node"));
    const bool live = live_override ? *live_override : store::endpoint_is_online(endpoint_dir);
    const bool unbound = store::endpoint_is_unbound(endpoint_dir);
    std::optional<RestState> recorded;
    if (record->rest_state) recorded = rest_state_from_word(*record->rest_state);

    const RestState from = rest_effective_state(live, unbound, recorded);
    // The endpoint's own period wins when present; 0 from either source means none.
    std::optional<std::uint64_t> period =
        record->auto_suspend_after_ms ? record->auto_suspend_after_ms : default_period_ms;
    if (period && *period == 0) period.reset();
    const auto to = rest_next_state(from, record->dormant_since_ms, event, period);
    if (!to) return std::optional<RestShift>{};

    RestShift shift{from, *to, from == RestState::Active && *to != RestState::Active};
    std::optional<std::string> echo_error;
    if (shift.left_active && echo) echo_error = echo(id);

    const std::optional<std::uint64_t> since =
        *to == RestState::Dormant ? std::optional<std::uint64_t>(now_ms) : std::nullopt;
    if (auto r = store::info_set_rest_state(endpoint_dir, rest_state_word(*to), since); !r)
        return std::unexpected(fmt::format("persist rest state: {}", r.error().text()));

    if (*to == RestState::Active && wake) wake(id);
    if (echo_error)
        return std::unexpected(fmt::format("transition echo failed (state persisted): {}", *echo_error));
    return std::optional<RestShift>{shift};
}

bool trigger_file_touch(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (!store::create_private_dirs(path.parent_path())) return false;
    }
    return sys::write_file(path, "", 0600).has_value();
}

bool trigger_file_take(const std::filesystem::path& path) {
    return sys::remove_file(path).has_value();
}

void rest_default_echo(const std::filesystem::path& endpoint_dir) {
    (void)trigger_file_touch(endpoint_dir / ".echo-edge");
}

void rest_default_wake(const std::filesystem::path& home, std::string_view id, const RestHooks& hooks) {
    if (hooks.surface_notifications) hooks.surface_notifications(id, rest_resurface_interval_ms);
    (void)trigger_file_touch(store::identity_dir_in(home) / "sync-pull-now");
}

void rest_shell_cascade(const std::filesystem::path& endpoint_root, std::string_view id,
                        const RestShift& shift, const RestHooks& hooks) {
    const bool suspending = shift.to == RestState::Suspended;
    const bool waking = shift.to == RestState::Active && shift.from != RestState::Active;
    if ((!suspending && !waking) || !hooks.shell_cascade) return;
    for (const auto& warning : hooks.shell_cascade(endpoint_root, id, suspending, waking)) {
        auto line = fmt::format("SHELL_CASCADE_WARN:{}: {}", id, warning);
        if (hooks.warn_line)
            hooks.warn_line(line);
        else
            (void)proto::emit_line(line);
    }
}

std::expected<std::optional<RestShift>, std::string> endpoint_rest_transition_in(
    const std::filesystem::path& home, std::string_view id, const RestEvent& event,
    std::optional<std::uint64_t> default_period_ms, std::optional<bool> live_override, const RestHooks& hooks,
    std::uint64_t now_ms) {
    const auto root = store::endpoint_root_dir_in(home);
    auto dir = store::endpoint_dir_in(root, id);
    if (!dir) return std::unexpected(dir.error().text());
    const auto endpoint_dir = *dir;
    auto shift = rest_transition_with_echo(
        endpoint_dir, event, default_period_ms, now_ms, id,
        [&](std::string_view) -> std::optional<std::string> {
            rest_default_echo(endpoint_dir);
            return std::nullopt;
        },
        [&](std::string_view woken) { rest_default_wake(home, woken, hooks); }, live_override);
    if (!shift || !*shift) return shift;
    rest_shell_cascade(root, id, **shift, hooks);
    (void)trigger_file_touch(store::advertise_now_path_in(home));
    return shift;
}

std::expected<std::optional<RestShift>, std::string> endpoint_rest_transition(
    std::string_view id, const RestEvent& event, std::optional<std::uint64_t> default_period_ms,
    std::optional<bool> live_override, const RestHooks& hooks) {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error().text());
    return endpoint_rest_transition_in(*home, id, event, default_period_ms, live_override, hooks,
                                       rest_wall_now_ms());
}

std::expected<std::optional<RestShift>, std::string> rest_transition_request(
    std::string_view id, const RestEvent& event, std::optional<std::uint64_t> default_period_ms,
    const RestHooks& hooks) {
    return endpoint_rest_transition(id, event, default_period_ms, std::nullopt, hooks);
}

}  // namespace vyn::daemon::lifecycle
