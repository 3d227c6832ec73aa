// The records of the `vyn api` verbs: what each verb's line carries, one
// record per verb, field order the verb's argument order, the caller proof
// last, each with its field table; then the verbs' rows, whose definitions
// sit beside the verb bodies of this folder, which take the records, and the
// two variants, held to the rows. The api group (groups/api.hpp) mounts the
// table and reads a line through it. The records carry only what was
// typed: the caller proof, link tokens, endpoints and every refusal of a verb
// are the verb bodies'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "vyn/cli/core/field_names.hpp"
#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The caller proof that most verbs carry last, as their field `auth`:
// either, both or neither may be given.
struct AuthFlags {
    std::optional<std::string> token;
    std::optional<std::string> session_id;
    static constexpr auto fields() {
        return std::tuple{
            field("token", &AuthFlags::token),
            field("session_id", &AuthFlags::session_id),
        };
    }
    bool operator==(const AuthFlags&) const = default;
};

// The sub-verbs of `vyn api seal`: the seal reader.
namespace api_seal_verb {
struct Describe {
    std::string token;
    static constexpr auto fields() { return std::tuple{field("token", &Describe::token)}; }
    bool operator==(const Describe&) const = default;
};
struct Verify {
    std::string token;
    static constexpr auto fields() { return std::tuple{field("token", &Verify::token)}; }
    bool operator==(const Verify&) const = default;
};
void define_describe(Command&);  // seal/seal_read.cpp
void define_verify(Command&);

inline constexpr CommandTable table{
    row<Describe>("describe", define_describe, run_elsewhere),
    row<Verify>("verify", define_verify, run_elsewhere),
};
}  // namespace api_seal_verb

// The sub-verb of a parsed `seal`, in the order of the seal table's rows.
using ApiSealCommand = std::variant<api_seal_verb::Describe, api_seal_verb::Verify>;
static_assert(std::is_same_v<ApiSealCommand, RecordOf<api_seal_verb::table>>);

// The 32 verbs.
namespace api_verb {
// Session start-up and lifecycle.
struct Seed {
    std::uint32_t pid = 0;
    std::string session_id;
    static constexpr auto fields() {
        return std::tuple{
            field("pid", &Seed::pid),
            field("session_id", &Seed::session_id),
        };
    }
    bool operator==(const Seed&) const = default;
};
struct Listen {
    std::string id;
    std::optional<std::uint32_t> parent_pid;
    bool once = false;
    std::optional<std::string> subnet;
    std::optional<std::string> session_id;  // the verb's own option: listen has no caller proof
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Listen::id),
            field("parent_pid", &Listen::parent_pid),
            field("once", &Listen::once),
            field("subnet", &Listen::subnet),
            field("session_id", &Listen::session_id),
        };
    }
    bool operator==(const Listen&) const = default;
};
struct Bind {
    std::string id;
    std::optional<std::string> bind_session;
    std::optional<std::string> subnet;
    std::string endpoint_type;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Bind::id),         field("bind_session", &Bind::bind_session),
            field("subnet", &Bind::subnet), field("endpoint_type", &Bind::endpoint_type),
            flatten(&Bind::auth),
        };
    }
    bool operator==(const Bind&) const = default;
};
struct PsycheDownload {
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &PsycheDownload::id),
            flatten(&PsycheDownload::auth),
        };
    }
    bool operator==(const PsycheDownload&) const = default;
};
struct Boundary {
    std::string mode;  // "clear" or "compact"
    std::string id;
    std::string to_session;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("mode", &Boundary::mode),
            field("id", &Boundary::id),
            field("to_session", &Boundary::to_session),
            flatten(&Boundary::auth),
        };
    }
    bool operator==(const Boundary&) const = default;
};
struct SessionEnd {
    std::string id;
    bool erase = false;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &SessionEnd::id),
            field("erase", &SessionEnd::erase),
            flatten(&SessionEnd::auth),
        };
    }
    bool operator==(const SessionEnd&) const = default;
};
struct Shutdown {
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{field("id", &Shutdown::id), flatten(&Shutdown::auth)};
    }
    bool operator==(const Shutdown&) const = default;
};

// Turns, delivery and workers.
struct State {
    std::string state;  // "busy" or "idle"
    std::string id;
    bool no_gate = false;
    bool payload_stdin = false;
    std::optional<std::string> payload_file;
    bool mid = false;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("state", &State::state),
            field("id", &State::id),
            field("no_gate", &State::no_gate),
            field("payload_stdin", &State::payload_stdin),
            field("payload_file", &State::payload_file),
            field("mid", &State::mid),
            flatten(&State::auth),
        };
    }
    bool operator==(const State&) const = default;
};
struct EchoGate {
    std::string action;  // "set" or "clear"
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("action", &EchoGate::action),
            field("id", &EchoGate::id),
            flatten(&EchoGate::auth),
        };
    }
    bool operator==(const EchoGate&) const = default;
};
struct Poll {
    std::string id;
    bool include_deferred = false;
    std::optional<std::string> link;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Poll::id),
            field("include_deferred", &Poll::include_deferred),
            field("link", &Poll::link),
            flatten(&Poll::auth),
        };
    }
    bool operator==(const Poll&) const = default;
};
struct WorkerStart {
    std::string parent;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_type;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("parent", &WorkerStart::parent),
            field("agent_id", &WorkerStart::agent_id),
            field("agent_type", &WorkerStart::agent_type),
            flatten(&WorkerStart::auth),
        };
    }
    bool operator==(const WorkerStart&) const = default;
};
// The verbs whose only argument is the endpoint id.
struct IdAndAuth {
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &IdAndAuth::id),
            flatten(&IdAndAuth::auth),
        };
    }
    bool operator==(const IdAndAuth&) const = default;
};
struct WorkerStop : IdAndAuth {
    bool operator==(const WorkerStop&) const = default;
};
struct WorkerPoll : IdAndAuth {
    bool operator==(const WorkerPoll&) const = default;
};
struct Presence : IdAndAuth {
    bool operator==(const Presence&) const = default;
};
struct DrivenBy : IdAndAuth {
    bool operator==(const DrivenBy&) const = default;
};
struct HistoryLog : IdAndAuth {
    bool operator==(const HistoryLog&) const = default;
};
struct DigestEntry : IdAndAuth {
    bool operator==(const DigestEntry&) const = default;
};

// Shell-link and engine-room verbs. A shell-link
// verb's link token is its only credential.
struct BindShell {
    std::string link_token;
    static constexpr auto fields() { return std::tuple{field("link_token", &BindShell::link_token)}; }
    bool operator==(const BindShell&) const = default;
};
struct Emit {
    std::string id;
    std::string type;
    std::string payload;
    std::string link;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Emit::id),
            field("type", &Emit::type),
            field("payload", &Emit::payload),
            field("link", &Emit::link),
        };
    }
    bool operator==(const Emit&) const = default;
};
struct DrivePoll {
    std::string id;
    std::string link;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &DrivePoll::id),
            field("link", &DrivePoll::link),
        };
    }
    bool operator==(const DrivePoll&) const = default;
};
struct Tunnel {
    std::string id;
    std::string direction;  // judged by the handler
    std::string link;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Tunnel::id),
            field("direction", &Tunnel::direction),
            field("link", &Tunnel::link),
        };
    }
    bool operator==(const Tunnel&) const = default;
};
struct OwnerShutdown {
    std::string id;
    std::string link;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &OwnerShutdown::id),
            field("link", &OwnerShutdown::link),
        };
    }
    bool operator==(const OwnerShutdown&) const = default;
};
struct AccessRefresh {
    std::string subnet;
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("subnet", &AccessRefresh::subnet),
            field("id", &AccessRefresh::id),
            flatten(&AccessRefresh::auth),
        };
    }
    bool operator==(const AccessRefresh&) const = default;
};
struct Empower {
    std::string subnet;
    std::string id;
    std::string admin_code;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("subnet", &Empower::subnet),
            field("id", &Empower::id),
            field("admin_code", &Empower::admin_code),
            flatten(&Empower::auth),
        };
    }
    bool operator==(const Empower&) const = default;
};
struct AccessNodeMode {
    std::string mode;  // "open" or "closed"
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("mode", &AccessNodeMode::mode),
            field("id", &AccessNodeMode::id),
            flatten(&AccessNodeMode::auth),
        };
    }
    bool operator==(const AccessNodeMode&) const = default;
};
struct AccessNodeSurfaceMode {
    std::string surface;  // judged by the handler
    std::string mode;     // "open", "closed" or "unset"
    std::string id;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("surface", &AccessNodeSurfaceMode::surface),
            field("mode", &AccessNodeSurfaceMode::mode),
            field("id", &AccessNodeSurfaceMode::id),
            flatten(&AccessNodeSurfaceMode::auth),
        };
    }
    bool operator==(const AccessNodeSurfaceMode&) const = default;
};

// Feed, report and seal verbs.
struct EndpointInfo {
    std::optional<std::string> id;
    static constexpr auto fields() { return std::tuple{field("id", &EndpointInfo::id)}; }
    bool operator==(const EndpointInfo&) const = default;
};
struct Seal {
    ApiSealCommand command;
    static constexpr auto fields() { return std::tuple{subgroup(&Seal::command, api_seal_verb::table)}; }
    bool operator==(const Seal&) const = default;
};
struct Capability {
    bool operator==(const Capability&) const = default;
};
struct Hint {
    std::string session;
    static constexpr auto fields() { return std::tuple{field("session", &Hint::session)}; }
    bool operator==(const Hint&) const = default;
};
struct IoEvents {
    std::string id;
    std::optional<std::uint64_t> after;
    std::optional<std::size_t> limit;
    AuthFlags auth;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &IoEvents::id),
            field("after", &IoEvents::after),
            field("limit", &IoEvents::limit),
            flatten(&IoEvents::auth),
        };
    }
    bool operator==(const IoEvents&) const = default;
};
// Both words fields always hold a text: an absent option and an empty one
// read the same.
struct NowSignal {
    std::string id;
    std::string session;
    std::string user_input;
    std::string agent_output;
    bool spec_manifest = false;
    std::optional<std::filesystem::path> spec_file;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &NowSignal::id),
            field("session", &NowSignal::session),
            field("user_input", &NowSignal::user_input),
            field("agent_output", &NowSignal::agent_output),
            field("spec_manifest", &NowSignal::spec_manifest),
            field("spec_file", &NowSignal::spec_file),
        };
    }
    bool operator==(const NowSignal&) const = default;
};
}  // namespace api_verb

// The definitions, each beside its verb's body in this folder, and the rows.
namespace api_verb {
void define_seed(Command&);
void define_listen(Command&);
void define_bind(Command&);
void define_psyche_download(Command&);
void define_boundary(Command&);
void define_session_end(Command&);
void define_shutdown(Command&);
void define_state(Command&);
void define_echo_gate(Command&);
void define_poll(Command&);
void define_worker_start(Command&);
void define_worker_stop(Command&);
void define_worker_poll(Command&);
void define_presence(Command&);
void define_driven_by(Command&);
void define_history_log(Command&);
void define_digest_entry(Command&);
void define_bind_shell(Command&);
void define_emit(Command&);               // reporting.cpp
void define_drive_poll(Command&);
void define_tunnel(Command&);
void define_owner_shutdown(Command&);
void define_access_refresh(Command&);     // engineroom/
void define_empower(Command&);
void define_access_node_mode(Command&);
void define_access_node_surface_mode(Command&);
void define_endpoint_info(Command&);
void define_seal(Command&);               // seal/seal_read.cpp
void define_capability(Command&);
void define_hint(Command&);               // nowsignal.cpp
void define_io_events(Command&);
void define_now_signal(Command&);         // nowsignal.cpp
// The seal verb's handler: the handler of its sub-verb.
int run_seal(const Seal&, const Invocation&);

// The verbs in their fixed order: the group's help lists them so, and
// extraction compares verb words in it. No row has a handler here: `vyn api`
// runs each verb through the verb table of api/dispatch.cpp, which names the
// same verbs in this order and adds each one's proof.
inline constexpr CommandTable table{
    row<Seed>("seed", define_seed, run_elsewhere),
    row<Listen>("listen", define_listen, run_elsewhere),
    row<Bind>("bind", define_bind, run_elsewhere),
    row<BindShell>("bind-shell", define_bind_shell, run_elsewhere),
    row<State>("state", define_state, run_elsewhere),
    row<EchoGate>("echo-gate", define_echo_gate, run_elsewhere),
    row<Poll>("poll", define_poll, run_elsewhere),
    row<PsycheDownload>("psyche-download", define_psyche_download, run_elsewhere),
    row<WorkerStart>("worker-start", define_worker_start, run_elsewhere),
    row<WorkerStop>("worker-stop", define_worker_stop, run_elsewhere),
    row<WorkerPoll>("worker-poll", define_worker_poll, run_elsewhere),
    row<Boundary>("boundary", define_boundary, run_elsewhere),
    row<SessionEnd>("session-end", define_session_end, run_elsewhere),
    row<Presence>("presence", define_presence, run_elsewhere),
    row<DrivenBy>("driven-by", define_driven_by, run_elsewhere),
    row<EndpointInfo>("endpoint-info", define_endpoint_info, run_elsewhere),
    row<Seal>("seal", define_seal, run_seal),
    row<HistoryLog>("history-log", define_history_log, run_elsewhere),
    row<DigestEntry>("digest-entry", define_digest_entry, run_elsewhere),
    row<Emit>("emit", define_emit, run_elsewhere),
    row<DrivePoll>("drive-poll", define_drive_poll, run_elsewhere),
    row<Tunnel>("tunnel", define_tunnel, run_elsewhere),
    row<AccessRefresh>("access-refresh", define_access_refresh, run_elsewhere),
    row<Empower>("empower", define_empower, run_elsewhere),
    row<AccessNodeMode>("access-node-mode", define_access_node_mode, run_elsewhere),
    row<AccessNodeSurfaceMode>("access-node-surface-mode", define_access_node_surface_mode, run_elsewhere),
    row<Capability>("capability", define_capability, run_elsewhere),
    row<Hint>("hint", define_hint, run_elsewhere),
    row<IoEvents>("io-events", define_io_events, run_elsewhere),
    row<NowSignal>("now-signal", define_now_signal, run_elsewhere),
    row<Shutdown>("shutdown", define_shutdown, run_elsewhere),
    row<OwnerShutdown>("owner-shutdown", define_owner_shutdown, run_elsewhere),
};
}  // namespace api_verb

// The chosen verb with its record, in the order of the group table's rows.
using ApiCommand =
    std::variant<api_verb::Seed, api_verb::Listen, api_verb::Bind, api_verb::BindShell, api_verb::State,
                 api_verb::EchoGate, api_verb::Poll, api_verb::PsycheDownload, api_verb::WorkerStart,
                 api_verb::WorkerStop, api_verb::WorkerPoll, api_verb::Boundary, api_verb::SessionEnd,
                 api_verb::Presence, api_verb::DrivenBy, api_verb::EndpointInfo, api_verb::Seal,
                 api_verb::HistoryLog, api_verb::DigestEntry, api_verb::Emit, api_verb::DrivePoll,
                 api_verb::Tunnel, api_verb::AccessRefresh, api_verb::Empower, api_verb::AccessNodeMode,
                 api_verb::AccessNodeSurfaceMode, api_verb::Capability, api_verb::Hint, api_verb::IoEvents,
                 api_verb::NowSignal, api_verb::Shutdown, api_verb::OwnerShutdown>;
static_assert(std::is_same_v<ApiCommand, RecordOf<api_verb::table>>);

// The record of a parsed `vyn api` line.
struct ApiArgs {
    std::optional<std::string> adapter;
    std::optional<std::filesystem::path> manifest;
    ApiCommand command;
    static constexpr auto fields() {
        return std::tuple{
            field("adapter", &ApiArgs::adapter),
            field("manifest", &ApiArgs::manifest),
            subgroup(&ApiArgs::command, api_verb::table),
        };
    }
    bool operator==(const ApiArgs&) const = default;
};

}  // namespace vyn::cli
