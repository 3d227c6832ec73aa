// The records of the `vyn api` verbs: what each verb's line carries, one
// record per verb, field order the verb's argument order, the caller proof
// last. The verb bodies of this folder take them; the api group
// (groups/api.hpp) defines and reads them and lists them in its table, which
// holds the two variants here to its rows. The records carry only what was
// typed: the caller proof, link tokens, endpoints and every refusal of a verb
// are the verb bodies'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "vyn/cli/core/field_names.hpp"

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
}  // namespace api_seal_verb

// The sub-verb of a parsed `seal`, in the order of the seal table's rows.
using ApiSealCommand = std::variant<api_seal_verb::Describe, api_seal_verb::Verify>;

// The 32 verbs.
namespace api_verb {
// Session start-up and lifecycle (groups/api.cpp).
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
    // Defined with the sub-verb table it reads (api/definitions.hpp).
    static constexpr auto fields();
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

// The record of a parsed `vyn api` line.
struct ApiArgs {
    std::optional<std::string> adapter;
    std::optional<std::filesystem::path> manifest;
    ApiCommand command;
    // Defined with the verb table it reads (groups/api.hpp).
    static constexpr auto fields();
    bool operator==(const ApiArgs&) const = default;
};

}  // namespace vyn::cli
