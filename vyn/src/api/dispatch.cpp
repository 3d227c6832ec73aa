#include "vyn/cli/api/dispatch.hpp"

#include <fmt/format.h>

#include <functional>
#include <tuple>
#include <variant>

#include "vyn/cli/api/auth.hpp"
#include "vyn/cli/api/bind.hpp"
#include "vyn/cli/api/bind_shell.hpp"
#include "vyn/cli/api/context.hpp"
#include "vyn/cli/api/engine_room.hpp"
#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/io_events_poll.hpp"
#include "vyn/cli/api/link_verbs.hpp"
#include "vyn/cli/api/listen.hpp"
#include "vyn/cli/api/poll.hpp"
#include "vyn/cli/api/nowsignal.hpp"
#include "vyn/cli/api/nowsignal_feed.hpp"
#include "vyn/cli/api/presence.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/api/seal.hpp"
#include "vyn/cli/api/seed.hpp"
#include "vyn/cli/api/shutdown.hpp"
#include "vyn/cli/api/state.hpp"
#include "vyn/cli/api/worker.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

using namespace api_verb;

// One call: the parsed line, the root's --json and the adapter context.
struct ApiCall {
    const ApiArgs& args;
    bool json = false;
    ApiContext context;
};

template <class Record>
using Arm = int (*)(const Record&, ApiCall&);

// One verb: its word, how its caller proves itself, and its arm (which
// runs the body).
template <class Record>
struct VerbRow {
    std::string_view word;
    Proof proof;
    Arm<Record> arm;
};

// --- Arms -------------------------------------------------------------

int seed_arm(const Seed& verb, ApiCall&) {
    return run_seed(verb.pid, verb.session_id, seed_deps_default());
}
int listen_arm(const Listen& verb, ApiCall& call) {
    return run_listen(verb, call.args.adapter, call.context.manifest ? &*call.context.manifest : nullptr);
}
int bind_arm(const Bind& verb, ApiCall& call) {
    return run_bind(verb, call.args.adapter);
}
int bind_shell_arm(const BindShell& verb, ApiCall&) {
    proto::StderrSink err;
    return run_bind_shell(verb.link_token, bind_shell_env_of_process(err));
}

int state_arm(const State& verb, ApiCall& call) {
    auto payload = read_state_payload(verb.payload_stdin, verb.payload_file);
    if (!payload) return payload.error().code;
    if (auto mid = check_mid_flag(verb.state, verb.mid, payload->has_value()); !mid) return mid.error().code;
    const bool shortform = shortform_enabled(call.context.manifest ? &*call.context.manifest : nullptr);
    const auto session = api_auth_from_flags(verb.auth).session_id;
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] {
        // The turn's user input goes to the input receipt; its outcome never changes this verb's.
        if (payload_kind(verb.state, payload->has_value(), verb.mid) == std::optional<std::string_view>("USER_INPUT"))
            input_receipt_report(verb.id, session.value_or(""), payload->value_or(""));
        return api_state(verb.id, verb.state, verb.no_gate, *payload, shortform, verb.mid);
    });
}

int echo_gate_arm(const EchoGate& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] { return api_echo_gate(verb.id, verb.action); });
}

int poll_arm(const Poll& verb, ApiCall& call) {
    // The link token is the whole credential: no proof, and --include-deferred has no say.
    if (verb.link) return api_poll_link(verb.id, *verb.link);
    const auto* manifest = call.context.manifest ? &*call.context.manifest : nullptr;
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return api_poll(verb.id, verb.include_deferred, manifest); });
}

int worker_start_arm(const WorkerStart& verb, ApiCall&) {
    // The caller's session, as the proof resolves it, names the worker's registration.
    const auto caller_session = api_auth_from_flags(verb.auth).session_id;
    return with_api_auth(verb.parent, verb.auth, ProofKind::Api, [&] {
        return api_worker_start(verb.parent, verb.agent_id, verb.agent_type, caller_session);
    });
}
int worker_stop_arm(const WorkerStop& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Worker, [&] { return api_worker_stop(verb.id); });
}
int worker_poll_arm(const WorkerPoll& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Worker, [&] { return api_worker_poll(verb.id); });
}

int shutdown_arm(const Shutdown& verb, ApiCall& call) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] {
        return api_shutdown(verb.id, call.context.manifest, call.context.adapter_dir);
    });
}

int endpoint_info_arm(const EndpointInfo& verb, ApiCall&) {
    if (verb.id)
        if (auto refused = refuse_invalid_id(*verb.id)) return *refused;
    return endpoint_info_command(verb.id);
}

int psyche_download_arm(const PsycheDownload& verb, ApiCall& call) {
    const auto* manifest = call.context.manifest ? &*call.context.manifest : nullptr;
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return psyche_download_command(verb.id, manifest); });
}
int boundary_arm(const Boundary& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return boundary_command(verb.id, verb.mode, verb.to_session); });
}
int session_end_arm(const SessionEnd& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return session_end_command(verb.id, verb.erase); });
}
int history_log_arm(const HistoryLog& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return history_log_command(verb.id, sys::read_stdin_all); });
}
int digest_entry_arm(const DigestEntry& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api,
                         [&] { return digest_entry_command(verb.id, sys::read_stdin_all); });
}

int seal_arm(const Seal& verb, ApiCall&) {
    return std::visit(
        [](const auto& sub) {
            using Sub = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<Sub, api_seal_verb::Describe>)
                return api_seal_describe_command(sub.token);
            else
                return api_seal_verify_command(sub.token);
        },
        verb.command);
}

int emit_arm(const Emit& verb, ApiCall&) {
    return api_emit(verb, emit_deps_default());
}
int drive_poll_arm(const DrivePoll& verb, ApiCall&) {
    return drive_poll_command(verb.id, verb.link, link_verb_env_default());
}
int tunnel_arm(const Tunnel& verb, ApiCall&) {
    return tunnel_command(verb.id, verb.direction, verb.link, link_verb_env_default());
}
int owner_shutdown_arm(const OwnerShutdown& verb, ApiCall&) {
    return owner_shutdown_command(verb.id, verb.link, link_verb_env_default());
}

int access_refresh_arm(const AccessRefresh& verb, ApiCall&) {
    return api_access_refresh(verb);
}
int empower_arm(const Empower& verb, ApiCall&) {
    return api_empower(verb);
}
int access_node_mode_arm(const AccessNodeMode& verb, ApiCall&) {
    const auto mode = verb.mode == "closed" ? store::AccessMode::Closed : store::AccessMode::Open;
    return api_access_node_mode(mode, verb.id, verb.auth);
}
int access_node_surface_mode_arm(const AccessNodeSurfaceMode& verb, ApiCall&) {
    const auto surface = surface_upper(verb.surface);
    const auto posture = posture_from_word(verb.mode);
    if (!posture) {
        (void)proto::emit_line(
            fmt::format("ACCESS_BAD_MODE:{} is not a posture this build knows — say open, closed, or unset. "
                        "Nothing was changed.",
                        verb.mode));
        return 1;
    }
    return api_access_node_surface_mode(surface, *posture, verb.id, verb.auth);
}

int capability_arm(const Capability&, ApiCall& call) {
    return capability_command(call.context.manifest ? &*call.context.manifest : nullptr);
}
int hint_arm(const Hint& verb, ApiCall& call) {
    return api_hint(call.context.manifest ? &*call.context.manifest : nullptr, verb.session,
                    []() -> std::optional<std::string> { return sys::read_stdin_all(); });
}

int io_events_arm(const IoEvents& verb, ApiCall& call) {
    // The cursor key is the session id typed on the line, never the environment's.
    const std::optional<std::string> cursor_key = verb.auth.session_id;
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] {
        return io_events_command(verb.id, cursor_key, verb.after, verb.limit, call.json);
    });
}

int presence_arm(const Presence& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] { return presence_command(verb.id); });
}
int driven_by_arm(const DrivenBy& verb, ApiCall&) {
    return with_api_auth(verb.id, verb.auth, ProofKind::Api, [&] { return driven_by_command(verb.id); });
}

int now_signal_arm(const NowSignal& verb, ApiCall& call) {
    return api_now_signal(call.context.manifest ? &*call.context.manifest : nullptr,
                          NowSignalInput{verb.id, verb.session, verb.user_input, verb.agent_output},
                          NowSignalTuning{verb.spec_manifest, verb.spec_file});
}

// --- The verb table ---------------------------------------------------

template <class Record>
constexpr VerbRow<Record> verb_row(std::string_view word, Proof proof, Arm<Record> arm) {
    return VerbRow<Record>{word, proof, arm};
}

constexpr auto verb_rows = std::tuple{
    verb_row<Seed>("seed", Proof::None, seed_arm),
    verb_row<Listen>("listen", Proof::None, listen_arm),
    verb_row<Bind>("bind", Proof::None, bind_arm),
    verb_row<BindShell>("bind-shell", Proof::Link, bind_shell_arm),
    verb_row<State>("state", Proof::Api, state_arm),
    verb_row<EchoGate>("echo-gate", Proof::Api, echo_gate_arm),
    verb_row<Poll>("poll", Proof::Api, poll_arm),
    verb_row<PsycheDownload>("psyche-download", Proof::Api, psyche_download_arm),
    verb_row<WorkerStart>("worker-start", Proof::Api, worker_start_arm),
    verb_row<WorkerStop>("worker-stop", Proof::Worker, worker_stop_arm),
    verb_row<WorkerPoll>("worker-poll", Proof::Worker, worker_poll_arm),
    verb_row<Boundary>("boundary", Proof::Api, boundary_arm),
    verb_row<SessionEnd>("session-end", Proof::Api, session_end_arm),
    verb_row<Presence>("presence", Proof::Api, presence_arm),
    verb_row<DrivenBy>("driven-by", Proof::Api, driven_by_arm),
    verb_row<EndpointInfo>("endpoint-info", Proof::None, endpoint_info_arm),
    verb_row<Seal>("seal", Proof::None, seal_arm),
    verb_row<HistoryLog>("history-log", Proof::Api, history_log_arm),
    verb_row<DigestEntry>("digest-entry", Proof::Api, digest_entry_arm),
    verb_row<Emit>("emit", Proof::Link, emit_arm),
    verb_row<DrivePoll>("drive-poll", Proof::Link, drive_poll_arm),
    verb_row<Tunnel>("tunnel", Proof::Link, tunnel_arm),
    verb_row<AccessRefresh>("access-refresh", Proof::Engine, access_refresh_arm),
    verb_row<Empower>("empower", Proof::Engine, empower_arm),
    verb_row<AccessNodeMode>("access-node-mode", Proof::Engine, access_node_mode_arm),
    verb_row<AccessNodeSurfaceMode>("access-node-surface-mode", Proof::Engine, access_node_surface_mode_arm),
    verb_row<Capability>("capability", Proof::None, capability_arm),
    verb_row<Hint>("hint", Proof::None, hint_arm),
    verb_row<IoEvents>("io-events", Proof::Api, io_events_arm),
    verb_row<NowSignal>("now-signal", Proof::None, now_signal_arm),
    verb_row<Shutdown>("shutdown", Proof::Api, shutdown_arm),
    verb_row<OwnerShutdown>("owner-shutdown", Proof::Link, owner_shutdown_arm),
};

// The verb table and the group's table take the same records in the same
// order: the group holds its rows to `ApiCommand`, and this table is held to
// it here.
template <class Rows, class Variant>
struct RowsFollow;
template <class... Records, class... Alternatives>
struct RowsFollow<std::tuple<VerbRow<Records>...>, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<Records, Alternatives> && ...)> {};
static_assert(std::tuple_size_v<decltype(verb_rows)> == std::variant_size_v<ApiCommand> &&
                  RowsFollow<std::remove_const_t<decltype(verb_rows)>, ApiCommand>::value,
              "the api verb table and the group's verb table disagree");

int run_arm(ApiCall& call) {
    return std::visit(
        [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            return std::get<VerbRow<Record>>(verb_rows).arm(record, call);
        },
        call.args.command);
}

}  // namespace

const std::array<VerbProof, 32>& api_verb_proofs() {
    static const std::array<VerbProof, 32> proofs = std::apply(
        [](const auto&... rows) {
            return std::array<VerbProof, 32>{VerbProof{rows.word, rows.proof}...};
        },
        verb_rows);
    return proofs;
}

std::expected<void, std::string> api_daemon_ready() {
    // The outcome holds for the rest of the call.
    static const std::expected<void, std::string> ready = []() -> std::expected<void, std::string> {
        auto control = daemon::daemon_control_default();
        if (!control) return std::unexpected(control.error().text());
        if (control->probe_alive(daemon::probe_bound)) return {};
        if (store::operator_stop_standing_in(control->home))
            return std::unexpected(std::string(daemon::operator_stop_reason));
        auto started = daemon::daemon_autostart_if_needed(*control);
        if (!started) return std::unexpected(started.error().text());
        return {};
    }();
    return ready;
}

void api_ensure_daemon() {
    static const bool warned = [] {
        auto ready = api_daemon_ready();
        if (!ready) (void)proto::emit_line(fmt::format("DAEMON_START_WARN: {}", ready.error()));
        return true;
    }();
    (void)warned;
}

int api_dispatch(const ApiArgs& args, bool json) {
    return api_dispatch_with(args, json, api_ensure_daemon);
}

int api_dispatch_with(const ApiArgs& args, bool json, void (*ensure_daemon)()) {
    // `seed` words a missing daemon itself, and asks for none on a bad line.
    if (!std::holds_alternative<api_verb::Seed>(args.command)) ensure_daemon();
    std::filesystem::path adapters;
    if (auto home = store::home_dir()) adapters = store::adapters_dir_in(*home);
    auto context = resolve_api_context(args.manifest, args.adapter, adapters);
    if (!context) return context.error().code;
    ApiCall call{args, json, std::move(*context)};
    return run_arm(call);
}

}  // namespace vyn::cli::api
