#include "vyn/cli/api/perch_bind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/seed.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::api {

namespace {

using BindKind = BindError::Kind;

BindError bind_io(std::string text) {
    return BindError{BindKind::Io, 0, {}, {}, false, std::move(text)};
}

enum class PerchOwner { Verified, Unverified, NotAlive };

// Only a start stamp proves the recorded process is the owner; a pid that
// merely exists counts as alive, unverified.
PerchOwner classify_owner(const store::InfoJson& prev) {
    const auto pid = prev.pid.as_number();
    if (!pid) return PerchOwner::NotAlive;
    const auto live = store::process_liveness(pid, prev.pid_started_at);
    if (live == store::ProcessLiveness::Gone) return PerchOwner::NotAlive;
    if (live == store::ProcessLiveness::Alive && prev.pid_started_at) return PerchOwner::Verified;
    return store::process_exists(*pid) ? PerchOwner::Unverified : PerchOwner::NotAlive;
}

// The adapter's `read` variables that this process has set.
std::optional<std::map<std::string, std::string>> adapter_read_env(const std::string& adapter) {
    auto adapters = store::adapters_dir();
    if (!adapters) return std::nullopt;
    auto loaded = runtime::registry::registry_load_option(*adapters, adapter);
    if (!loaded) return std::nullopt;
    std::map<std::string, std::string> env;
    for (const auto& [name, var] : loaded->second.env) {
        if (var.direction != runtime::manifest::EnvDirection::Read) continue;
        if (auto value = sys::env_var(name.c_str())) env.emplace(name, std::move(*value));
    }
    return env;
}

struct MergeInputs {
    const PerchBindRequest& request;
    const std::optional<std::string>& adapter;
    const std::optional<std::string>& home_request;
    const store::SubnetStore& subnets;
    store::VisibilityStore& visibility;
    bool& visibility_changed;
};

std::expected<store::InfoJson, BindError> merge_record(const std::optional<store::InfoJson>& prev,
                                                       const MergeInputs& in) {
    const auto& req = in.request;
    PerchOwner owner = PerchOwner::NotAlive;
    if (prev) {
        owner = classify_owner(*prev);
        if (owner != PerchOwner::NotAlive && !prev->session_id.empty() && prev->session_id != req.session_id)
            return std::unexpected(BindError{
                BindKind::Conflict, 0, req.id, prev->session_id, owner == PerchOwner::Unverified, {}});
    }
    const std::string state =
        req.state_word == "live_agent" && prev && !prev->state.empty() ? prev->state : req.state_word;
    auto record =
        store::info_json_new(req.id, unix_seconds_text(), sys::current_pid(), req.session_id, state);
    record.parent_pid = req.anchor_pid;
    record.pid_started_at = sys::process_start_stamp(sys::current_pid());

    std::optional<std::string_view> requested;
    if (in.home_request) requested = *in.home_request;
    std::optional<std::string_view> adapter;
    if (in.adapter) adapter = *in.adapter;
    auto homed = store::assign_home_on_register(record, prev, in.subnets, in.visibility, requested, adapter);
    if (!homed) {
        if (!prev)
            return std::unexpected(
                BindError{BindKind::AnchorRefused, 0, {}, {}, false, homed.error().text()});
    } else if (*homed) {
        in.visibility_changed = true;
    }

    if (req.flavour == BindFlavour::AgentBind) {
        record.controllable = true;
    } else if (prev) {
        record.controllable = prev->controllable;
        // A listener's claim to the PTY ends with the listener.
        if (record.controllable == true && prev->pid_role == store::PidRole::Relay &&
            owner == PerchOwner::NotAlive)
            record.controllable.reset();
    }
    record.pid_role =
        req.flavour == BindFlavour::ListenRelay ? store::PidRole::Relay : store::PidRole::Binder;
    record.cwd = req.cwd ? req.cwd : (prev ? prev->cwd : std::nullopt);
    // The broker's word on the session's translation program, which may have
    // failed before the session bound: the broker clears it at each start.
    if (prev) record.translation_fault = prev->translation_fault;
    std::optional<std::map<std::string, std::string>> env;
    if (in.adapter) env = adapter_read_env(*in.adapter);
    if (env)
        record.read_env = std::move(*env);
    else if (prev)
        record.read_env = prev->read_env;
    if (prev) {
        // A record that says no session runs (offline, or unbound while one
        // is being started) may carry the "suspended" that the liveness
        // reconcile or a stop wrote when it took the record offline: that
        // judged the session that was gone, so the one binding now starts
        // awake. Any other record keeps its rest state across the bind, as
        // someone chose it for a session that is still there.
        if (prev->status == "offline" || prev->status == "unbound") {
            record.rest_state = "active";
            record.dormant_since_ms.reset();
        } else {
            record.rest_state = prev->rest_state;
            record.dormant_since_ms = prev->dormant_since_ms;
        }
    }
    return record;
}

// Psyche custody holds only ids that psyche_session_id_new minted (a
// lower-case UUID): any other session id cannot be a psyche's, and is not
// looked for through every endpoint's folder.
bool could_be_psyche_session(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> bind_cwd() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    auto text = dir.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::expected<std::string, BindError> perch_bind(const PerchBindRequest& req) {
    auto root = store::endpoint_root_dir();
    if (!root) return std::unexpected(bind_io(root.error().text()));
    if (could_be_psyche_session(req.session_id))
        if (auto psyche = store::psyche_custody_holder(*root, req.session_id))
            return std::unexpected(BindError{BindKind::PsycheCustodySquat, 0, req.id, *psyche, false, {}});
    auto dir = store::endpoint_dir_in(*root, req.id);
    if (!dir) return std::unexpected(bind_io(dir.error().text()));
    // Private to the user whatever the umask: the perch holds its api token.
    if (auto made = store::create_private_dirs(*dir); !made) return std::unexpected(bind_io(made.error().text()));
    // The hooks of a session that a stop is ending must not bring the record
    // back online or leave a fresh ready marker after the stop took it away.
    if (store::stop_intent_held(*dir))
        return std::unexpected(
            bind_io(fmt::format("{} is being stopped — bind refused until the stop ends", req.id)));

    // The token is there before the record or the ready marker names this
    // session: a perch that reads bound without its token would take callers
    // it cannot answer. A perch keeps its token from bind to bind, so only its
    // first bind writes one; a bind refused below leaves it for the next.
    auto token = store::read_api_token(*dir);
    if (!token || token->empty()) {
        token = store::mint_api_token();
        if (auto saved = store::write_api_token(*dir, *token); !saved)
            return std::unexpected(bind_io(saved.error().text()));
    }

    std::optional<std::string> adapter = req.adapter;
    if (adapter && adapter->empty()) adapter.reset();
    const auto home_request = store::requested_home_subnet(
        req.id, req.subnet ? std::optional<std::string_view>(*req.subnet) : std::nullopt, *root);
    const auto subnets = store::subnet_store_load();
    auto visibility = store::visibility_load();
    bool visibility_changed = false;
    const MergeInputs inputs{req, adapter, home_request, subnets, visibility, visibility_changed};

    // One write of the record, the last step under its lock: what a reader
    // waits for once the record names this session (the ready marker, the
    // session's line in the log, the online stamp) is in place by then, and
    // the record is written once, not once bound and again online.
    auto acquired = store::info_lock_acquire(*dir);
    if (!acquired) return std::unexpected(bind_io(acquired.error().text()));
    std::optional<store::InfoLock> lock(std::move(*acquired));
    const auto previous = store::info_read(*dir);
    auto merged = merge_record(previous, inputs);
    if (!merged) return std::unexpected(std::move(merged.error()));
    auto& record = *merged;
    // The adapter is what the endpoint's next start runs: a bind that moves it
    // to another (a session file copied from another adapter, say) is not to
    // pass unseen.
    std::optional<std::string> moved_from;
    if (previous && previous->adapter && record.adapter && *previous->adapter != *record.adapter)
        moved_from = previous->adapter;
    if (req.online_when_controllable) {
        (void)store::resume_custody_clear(*dir);
        if (record.controllable == true) record.status = "online";
    }
    // Only a live session makes the marker true, so it need not outlast a crash.
    if (auto ready = store::atomic_write(*dir / "ready", "", false); !ready)
        return std::unexpected(bind_io(ready.error().text()));
    bool booted = false;
    if (!req.session_id.empty()) {
        auto appended = store::sessions_log_append(
            *dir, store::SessionEntry{store::now_timestamp_text(), req.session_id,
                                      store::SessionTrigger::Boot, record.cwd, std::nullopt, record.adapter});
        booted = appended && *appended;
    }
    // The boot row goes in before the record names the session: a start
    // returns on seeing that name, and its caller may read the events next.
    if (booted) emit_kind_io_event(req.id, "boot");
    std::error_code ec;
    if (auto written = store::info_write_unlocked(*dir, record); !written) {
        std::filesystem::remove(*dir / "ready", ec);
        return std::unexpected(bind_io(written.error().text()));
    }
    lock.reset();
    if (visibility_changed) (void)store::visibility_save(visibility);
    if (moved_from)
        (void)proto::emit_line(
            fmt::format("ADAPTER_CHANGED:{0}: bound with adapter {1}, where its record named {2} "
                        "— its next start runs {1} (bind it with `--adapter {2}` to keep {2})",
                        req.id, *record.adapter, *moved_from));

    if (!req.session_id.empty()) {
        store::projinval_record(store::InvalScope::endpoint(req.id, record.cwd));
    }
    return *token;
}

void print_bind_error(const BindError& e, proto::Sink* err) {
    auto line = [err](const std::string& text) {
        (void)(err ? proto::emit_line(*err, text) : proto::emit_line(text));
    };
    switch (e.kind) {
        case BindKind::NoSeed:
            line(fmt::format("NO_SEED:{} (no seed for this parent pid)", e.pid));
            break;
        case BindKind::StaleSeed:
            line(fmt::format("STALE_SEED:{} (anchor process is dead)", e.pid));
            break;
        case BindKind::EmptySession:
            line("EMPTY_SESSION: seed carried no session id");
            break;
        case BindKind::Conflict:
            line(fmt::format("CONFLICT:{} is live under session {}", e.id, e.other));
            if (e.unverified)
                line(
                    fmt::format("  the owner could not be VERIFIED — its recorded process is running but its "
                                "identity could not "
                                "be read, so this refusal rests on the pid existing and nothing more. If "
                                "that process is not "
                                "really {0}'s owner, this bind will keep failing until the record goes: `vyn "
                                "endpoint purge {0}` "
                                "(add --force while it still reads alive), then bind again.",
                                e.id));
            break;
        case BindKind::AnchorRefused:
            line(fmt::format("ANCHOR_REFUSED: {}", e.text));
            break;
        case BindKind::PsycheCustodySquat:
            line(fmt::format(
                "PSYCHE_CUSTODY_SQUAT:{} refused — the requested session id is psyche {}'s own custody "
                "sid (a real perch must never pin to a psyche sid)",
                e.id, e.other));
            break;
        case BindKind::Io:
            line(fmt::format("BIND_IO: {}", e.text));
            break;
    }
}

}  // namespace vyn::cli::api
