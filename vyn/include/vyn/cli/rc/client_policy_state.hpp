// The rc client's side of the stale-client policies: the attach host names
// client versions it considers too old (for which platforms and roles), and
// the client, once a policy flags it, shows one ATTACH_CLIENT_STALE notice.
// The notice says whether an update is still needed or whether a newer client
// is already installed here, which the client learns by asking the program
// file it was started from (which an update may have replaced) for its
// `--version`. The session goes on either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/attach/client_policy.hpp"

namespace vyn::cli::rc {

using net::attach::AttachClientIdentity;
using net::attach::AttachClientPolicy;
using net::attach::AttachIntent;

// This build's identity: its release version and platform word.
AttachClientIdentity rc_attach_client_identity();

// What tells one program file from its replacement: size and modification time.
struct ProbeKey {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const ProbeKey&) const = default;
};

// The answer of a running probe, handed over once.
struct ProbeSlot;

struct ClientPolicyState {
    std::vector<AttachClientPolicy> policies;
    std::optional<std::filesystem::path> exe_path;
    AttachClientIdentity identity;
    AttachIntent role = AttachIntent::Control;
    std::shared_ptr<ProbeSlot> probe;
    std::optional<std::string> installed_version;
    std::optional<ProbeKey> probe_key;
    std::chrono::steady_clock::time_point next_probe{};
    bool changed = false;
    std::optional<std::string> last_notice;

    // Seams; empty: the real clock, the file's own size and time, and `probe_client_version`.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::optional<ProbeKey>(const std::optional<std::filesystem::path>&)> read_key;
    std::function<std::optional<std::string>(const std::optional<std::filesystem::path>&)> run_probe;
};

// The state of a new session: no policies, no probe, next probe due now.
ClientPolicyState client_policy_state_new(AttachClientIdentity identity, AttachIntent role,
                                          std::optional<std::filesystem::path> exe_path);

// A `client_policy` record arrived: its policies replace the held ones and
// the next probe is due at once.
void rc_store_client_policy(ClientPolicyState& state, std::vector<AttachClientPolicy> policies);

// Once per loop turn: the notice to show now, if any.
std::optional<std::string> client_policy_poll(ClientPolicyState& state);

std::optional<std::string> client_policy_notice(const std::vector<AttachClientPolicy>& policies,
                                                const AttachClientIdentity& identity, AttachIntent role,
                                                const std::optional<std::string>& installed_version);

// "<exe> --version" within 2 s: the version when it answers exactly "vyn <version>".
std::optional<std::string> probe_client_version(const std::filesystem::path& exe);
// The version word of such an answer.
std::optional<std::string> client_version_of_answer(std::string_view answer);

// The running program's file, found once (an update that replaced it leaves
// the name, not the " (deleted)" the link then shows).
std::optional<std::filesystem::path> rc_running_executable();

}  // namespace vyn::cli::rc
