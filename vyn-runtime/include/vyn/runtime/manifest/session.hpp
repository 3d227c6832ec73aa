#pragma once
// `[session]` and its role templates `[session.<role>]`: how an adapter's agent
// sessions are launched, resumed, echoed, signed off and notified. A role is
// one opaque command template plus the context of its spawn; the roles are
// fixed fields, so a role name outside the seven is an undeclared key.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct SessionRole {
    std::string command;                             // `{key}` placeholders; its first word is the program
    std::optional<std::string> cwd;                  // a template like `command`
    std::optional<std::string> recursion_guard_env;  // set to "1" in the child so its hooks stop
    bool detach = false;                             // read and written back; nothing acts on it
    std::vector<std::string> env_remove;             // stripped from the inherited environment
    std::vector<std::string> keys;                   // substitution keys the core guarantees to fill
    std::optional<std::uint64_t> invocation_budget_secs;  // see `invocation_budget`

    friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

struct Session {
    std::optional<std::string> commune_dir;  // watched directories of a long-running agent
    std::optional<std::string> signoff_dir;
    std::optional<SessionRole> self_;  // the key `self`
    std::optional<SessionRole> resume;
    // Retired: never spawned. Declaring it still marks an adapter that hosts a
    // long-running agent, so it is read and kept.
    std::optional<SessionRole> psyche_init;
    std::optional<SessionRole> psyche_resume;
    std::optional<SessionRole> echo_commune;
    std::optional<SessionRole> signoff;
    std::optional<SessionRole> notif;

    friend bool operator==(const Session&, const Session&) = default;
};

// No key of `[session]` is required: an empty table, an empty array and an
// absent section are the same empty session.
Read<Session> read_session(const Value& v);

// `command` is required; an array of one text is a complete role.
Read<SessionRole> read_session_role(const Value& v);

// The budget of a bounded invocation of a role. An adapter declares its own,
// since only it knows what its model costs, but a declaration can never buy an
// unbounded spawn: it is clamped to the ceiling. It depends on the field alone,
// never on which role is run.
inline constexpr std::uint64_t DEFAULT_INVOCATION_BUDGET_SECS = 90;
inline constexpr std::uint64_t MAX_INVOCATION_BUDGET_SECS = 300;

constexpr std::chrono::seconds invocation_budget(std::optional<std::uint64_t> invocation_budget_secs) {
    const std::uint64_t secs = invocation_budget_secs.value_or(DEFAULT_INVOCATION_BUDGET_SECS);
    return std::chrono::seconds(secs < MAX_INVOCATION_BUDGET_SECS ? secs : MAX_INVOCATION_BUDGET_SECS);
}

// One declared role and its key, as `session_roles` lists it.
struct NamedSessionRole {
    std::string_view name;
    const SessionRole& role;
};

// The declared roles in the fixed order self, resume, psyche_init,
// psyche_resume, echo_commune, signoff, notif (every visit of the roles takes
// this order); absent roles are skipped. The entries refer into `session`.
std::vector<NamedSessionRole> session_roles(const Session& session);
std::vector<NamedSessionRole> session_roles(const Session&& session) = delete;

// True when both watched directories and all seven roles are absent.
bool session_is_empty(const Session& session);

}  // namespace vyn::runtime::manifest
