// The caller proof of the api verbs: who may act on an endpoint. A harness
// hook proves itself by the endpoint's capability token or by the harness
// session recorded for the endpoint; a new session may take over an endpoint
// whose recorded owner process is gone (the dead-owner rescue). The user's
// private home is the boundary; these proofs keep one session's hooks from
// acting on another session's endpoint by mistake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/api/verbs.hpp"
#include "vyn/store/home.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// The caller's proof inputs; neither field, when present, is empty.
struct ApiAuth {
    std::optional<std::string> token;
    std::optional<std::string> session_id;
    bool operator==(const ApiAuth&) const = default;
};

// VYN_API_TOKEN and QAV_SESSION_ID: nothing when unset or not UTF-8.
std::optional<std::string> env_api_token();
std::optional<std::string> env_session_id();

// Each flag when given, else its environment variable; then an empty text
// is absent. A flag given empty does not fall back. Nothing is trimmed.
ApiAuth resolve_auth_flags(const AuthFlags& flags);
inline ApiAuth api_auth_from_flags(const AuthFlags& flags) {
    return resolve_auth_flags(flags);
}

enum class AuthOutcome { Authorized, NoEndpoint, Refused };

// What a proof reads besides the endpoint's own records, so a test can name
// another endpoint root and watch the lines a rescue writes.
struct ProofWorld {
    store::Path endpoint_root;
    proto::Sink* err = nullptr;  // none: standard error
};

// The ordinary proof: the token, else the recorded session, else the
// dead-owner rescue (which may rewrite the record's session and prints
// SESSION_REPIN or PSYCHE_CUSTODY_SQUAT). `id` must already satisfy the
// endpoint-id rule.
AuthOutcome api_auth_check(std::string_view id, const ApiAuth& auth, const ProofWorld& world);
// The worker proof: the session only, the worker's own or its parent's. Writes nothing.
AuthOutcome api_worker_auth_check(std::string_view id, const ApiAuth& auth, const ProofWorld& world);

enum class ProofKind { Api, Worker };

// Checks the id with the endpoint-id rule (INVALID_ID), resolves the flags,
// asks the proof, prints NO_ENDPOINT or AUTH_REFUSED and gives 1, or runs
// `verb` and gives its code unchanged.
int with_api_auth(std::string_view id, const AuthFlags& flags, ProofKind kind,
                  const std::function<int()>& verb);
int with_api_auth_in(std::string_view id, const AuthFlags& flags, ProofKind kind, const ProofWorld& world,
                     const std::function<int()>& verb);

// "INVALID_ID:{id}: {rule's text}" and 1 when the id breaks the endpoint-id
// rule; nothing otherwise. Every id a verb names passes here before any path.
std::optional<int> refuse_invalid_id(std::string_view id, proto::Sink* err = nullptr);

}  // namespace vyn::cli::api
