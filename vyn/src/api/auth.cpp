#include "vyn/cli/api/auth.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::api {

namespace {

std::optional<std::string> env_text(const char* name) {
    auto value = sys::env_var(name);
    if (!value || !proto::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> flag_or_env(const std::optional<std::string>& flag,
                                       std::optional<std::string> (*env)()) {
    auto value = flag ? flag : env();
    if (value && value->empty()) return std::nullopt;
    return value;
}

void proof_line(const ProofWorld& world, std::string_view text) {
    if (world.err)
        (void)proto::emit_line(*world.err, text);
    else
        (void)proto::emit_line(text);
}

// Alive, gone, or for an unknown answer: alive only when a process with a
// non-zero pid exists and may be queried (a null signal reaches it, or is
// refused for want of permission).
bool recorded_owner_alive(const store::InfoJson& record) {
    const auto pid = record.pid.as_number();
    switch (store::process_liveness(pid, record.pid_started_at)) {
        case store::ProcessLiveness::Alive:
            return true;
        case store::ProcessLiveness::Gone:
            return false;
        case store::ProcessLiveness::Unknown:
            break;
    }
    return pid && *pid != 0 && !sys::proc_is_gone(*pid);
}

// Another endpoint (top-level or nested) already records this session.
bool session_taken_elsewhere(const store::Path& root, std::string_view own_id, std::string_view session) {
    for (const auto& dir : store::list_endpoint_dirs(root)) {
        auto other = store::info_read(dir);
        if (!other || other->id == own_id || other->session_id.empty()) continue;
        if (other->session_id == session) return true;
    }
    return false;
}

AuthOutcome dead_owner_rescue(std::string_view id, const store::Path& dir, const store::InfoJson& record,
                              const std::string& presented, const ProofWorld& world) {
    if (recorded_owner_alive(record)) return AuthOutcome::Refused;
    if (session_taken_elsewhere(world.endpoint_root, record.id, presented)) return AuthOutcome::Refused;
    if (auto psyche = store::psyche_custody_holder(world.endpoint_root, presented)) {
        proof_line(world,
                   fmt::format("PSYCHE_CUSTODY_SQUAT:{} dead-owner re-pin refused — the presented session "
                               "id is psyche {}'s own custody sid",
                               id, *psyche));
        return AuthOutcome::Refused;
    }
    if (!store::info_set_session_id(dir, presented)) return AuthOutcome::Refused;
    const auto pid = record.pid.as_number();
    proof_line(world,
               fmt::format("SESSION_REPIN:{}: dead owner (pid {}) — re-pinned session {} -> {} "
                           "(dead-owner rescue)",
                           id, pid ? std::to_string(*pid) : std::string("?"), record.session_id, presented));
    return AuthOutcome::Authorized;
}

ProofWorld default_world() {
    ProofWorld world;
    if (auto root = store::endpoint_root_dir()) world.endpoint_root = *root;
    return world;
}

}  // namespace

std::optional<std::string> env_api_token() {
    return env_text("VYN_API_TOKEN");
}

std::optional<std::string> env_session_id() {
    return env_text("QAV_SESSION_ID");
}

ApiAuth resolve_auth_flags(const AuthFlags& flags) {
    return ApiAuth{flag_or_env(flags.token, env_api_token), flag_or_env(flags.session_id, env_session_id)};
}

AuthOutcome api_auth_check(std::string_view id, const ApiAuth& auth, const ProofWorld& world) {
    if (world.endpoint_root.empty()) return AuthOutcome::NoEndpoint;  // no home, no perch
    auto dir = store::endpoint_dir_in(world.endpoint_root, id);
    if (!dir) return AuthOutcome::NoEndpoint;
    auto record = store::info_read(*dir);
    if (!record) return AuthOutcome::NoEndpoint;
    if (auth.token) {
        auto stored = store::read_api_token(*dir);
        if (stored && store::api_token_matches(*auth.token, *stored)) return AuthOutcome::Authorized;
    }
    if (!auth.session_id) return AuthOutcome::Refused;
    if (!record->session_id.empty() && record->session_id == *auth.session_id) return AuthOutcome::Authorized;
    if (record->session_id.empty()) return AuthOutcome::Refused;
    return dead_owner_rescue(id, *dir, *record, *auth.session_id, world);
}

AuthOutcome api_worker_auth_check(std::string_view id, const ApiAuth& auth, const ProofWorld& world) {
    if (world.endpoint_root.empty()) return AuthOutcome::NoEndpoint;
    auto dir = store::endpoint_dir_in(world.endpoint_root, id);
    if (!dir) return AuthOutcome::NoEndpoint;
    auto record = store::info_read(*dir);
    if (!record) return AuthOutcome::NoEndpoint;
    if (!auth.session_id || auth.session_id->empty()) return AuthOutcome::Refused;
    if (!record->session_id.empty() && record->session_id == *auth.session_id) return AuthOutcome::Authorized;
    // A worker lives in <parent>/nested/<worker>: its parent is two levels up.
    const auto parent_dir = dir->parent_path().parent_path();
    if (parent_dir.empty()) return AuthOutcome::Refused;
    auto parent = store::info_read(parent_dir);
    if (!parent) return AuthOutcome::Refused;
    if (!parent->session_id.empty() && parent->session_id == *auth.session_id) return AuthOutcome::Authorized;
    return AuthOutcome::Refused;
}

std::optional<int> refuse_invalid_id(std::string_view id, proto::Sink* err) {
    auto valid = proto::validate_endpoint_id(id);
    if (valid) return std::nullopt;
    const auto line = fmt::format("INVALID_ID:{}: {}", id, valid.error().text());
    if (err)
        (void)proto::emit_line(*err, line);
    else
        (void)proto::emit_line(line);
    return 1;
}

int with_api_auth_in(std::string_view id, const AuthFlags& flags, ProofKind kind, const ProofWorld& world,
                     const std::function<int()>& verb) {
    if (auto refused = refuse_invalid_id(id, world.err)) return *refused;
    const auto auth = resolve_auth_flags(flags);
    const auto outcome =
        kind == ProofKind::Api ? api_auth_check(id, auth, world) : api_worker_auth_check(id, auth, world);
    switch (outcome) {
        case AuthOutcome::Authorized:
            return verb();
        case AuthOutcome::NoEndpoint:
            proof_line(world, fmt::format("NO_ENDPOINT:{} has no perch to authenticate against", id));
            return 1;
        case AuthOutcome::Refused:
            break;
    }
    proof_line(world,
               kind == ProofKind::Api
                   ? fmt::format("AUTH_REFUSED:{} (need --token or matching --session-id)", id)
                   : fmt::format("AUTH_REFUSED:{} (need a matching --session-id: the parent's current or "
                                 "the worker's registration sid)",
                                 id));
    return 1;
}

int with_api_auth(std::string_view id, const AuthFlags& flags, ProofKind kind,
                  const std::function<int()>& verb) {
    return with_api_auth_in(id, flags, kind, default_world(), verb);
}

}  // namespace vyn::cli::api
