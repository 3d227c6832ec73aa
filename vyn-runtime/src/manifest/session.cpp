#include "vyn/runtime/manifest/session.hpp"

#include <array>
#include <utility>

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<SessionRole> read_session_role(const Value& v) {
    return read_record<SessionRole>(v);
}

namespace {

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
