#include "vyn/runtime/manifest/session.hpp"

#include <array>
#include <utility>

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<SessionRole> {
    static constexpr std::string_view name = "SessionRole";
    static constexpr auto& keys = record_keys::session_role;
    static constexpr auto fields = std::tuple{
        field("command", &SessionRole::command, form::text, required),
        field("cwd", &SessionRole::cwd, form::optional(form::text), default_empty),
        field("recursion_guard_env", &SessionRole::recursion_guard_env, form::optional(form::text),
              default_empty),
        field("detach", &SessionRole::detach, form::boolean, default_empty),
        field("env_remove", &SessionRole::env_remove, form::list(form::text), default_empty),
        field("keys", &SessionRole::keys, form::list(form::text), default_empty),
        field("invocation_budget_secs", &SessionRole::invocation_budget_secs,
              form::optional(form::integer<std::uint64_t>("u64")), default_empty),
    };
};

Read<SessionRole> read_session_role(const Value& v) {
    return read_record<SessionRole>(v);
}

namespace {

constexpr auto role = form::optional(form::with(read_session_role));

// The roles in their fixed order, which is also their order among the keys.
constexpr std::array<std::pair<std::string_view, std::optional<SessionRole> Session::*>, 7> roles = {{
    {"self", &Session::self_},
    {"resume", &Session::resume},
    {"psyche_init", &Session::psyche_init},
    {"psyche_resume", &Session::psyche_resume},
    {"echo_commune", &Session::echo_commune},
    {"signoff", &Session::signoff},
    {"notif", &Session::notif},
}};

}  // namespace

template <>
struct RecordDecl<Session> {
    static constexpr std::string_view name = "Session";
    static constexpr auto& keys = record_keys::session;
    static constexpr auto fields = std::tuple{
        field("commune_dir", &Session::commune_dir, form::optional(form::text), default_empty),
        field("signoff_dir", &Session::signoff_dir, form::optional(form::text), default_empty),
        field("self", &Session::self_, role, default_empty),
        field("resume", &Session::resume, role, default_empty),
        field("psyche_init", &Session::psyche_init, role, default_empty),
        field("psyche_resume", &Session::psyche_resume, role, default_empty),
        field("echo_commune", &Session::echo_commune, role, default_empty),
        field("signoff", &Session::signoff, role, default_empty),
        field("notif", &Session::notif, role, default_empty),
    };
};

// The visit of the roles and their reading agree, key and field alike.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto& fields = RecordDecl<Session>::fields;
    return ((roles[I].first == std::get<I + 2>(fields).key &&
             roles[I].second == std::get<I + 2>(fields).member) &&
            ...);
}(std::make_index_sequence<roles.size()>{}));

Read<Session> read_session(const Value& v) {
    return read_record<Session>(v);
}

std::vector<NamedSessionRole> session_roles(const Session& session) {
    std::vector<NamedSessionRole> out;
    for (const auto& [name, member] : roles)
        if (const auto& r = session.*member) out.push_back({name, *r});
    return out;
}

bool session_is_empty(const Session& session) {
    return session == Session{};
}

}  // namespace vyn::runtime::manifest
