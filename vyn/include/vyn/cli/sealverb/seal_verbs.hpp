// The command line's side of the seal ceremony: `vyn seal mint`, `vyn seal
// enroll-authenticator`, and the sealed send that `vyn send --seal` runs before
// it delivers. Each resolves the acting endpoint and the binding subnet, checks
// what it can locally, makes sure a daemon runs, sends one request on the
// broker socket and waits (without a deadline: the operator is at the
// controller) for the one reply, which becomes its output. The ceremony itself
// is the broker's.
//
// What the verbs reach outside the command line comes in `SealWorld`, so tests
// drive them against a scripted broker; `seal_world_default` wires the real one.
// The content to seal travels on standard input and to the broker only: it is
// never an argument and never in a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/authseam/authenticator.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/seal_records.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::sealverb {

// What a verb prints and how it exits.
struct VerbOutcome {
    std::string stdout_text;
    int exit_code = 0;
    std::string stderr_text;
    bool operator==(const VerbOutcome&) const = default;
};

// Each non-empty text followed by one line break, standard output first; the code.
int print_verb_outcome(const VerbOutcome& outcome, proto::Sink& out, proto::Sink& err);
int print_verb_outcome(const VerbOutcome& outcome);

// ---- The binding subnet -----------------------------------------------------------------

struct NotMinterMember {
    std::string subnet;
    bool operator==(const NotMinterMember&) const = default;
};
struct NoAnchor {
    bool operator==(const NoAnchor&) const = default;
};
struct NoShared {
    bool operator==(const NoShared&) const = default;
};
using SealSubnetError = std::variant<NotMinterMember, NoAnchor, NoShared>;

std::string seal_subnet_error_text(const SealSubnetError& error);

// The subnets whose registry records an instance of the endpoint, in byte order.
std::set<std::string> endpoint_registered_subnets(const net::registry::RosterSnapshot& snapshot,
                                                  std::string_view endpoint);

// An explicit subnet must be the actor's; with a destination the anchor when
// the destination shares it, else the first shared name; without one, the anchor.
std::expected<std::string, SealSubnetError> resolve_seal_subnet(
    const std::optional<std::string>& explicit_subnet, const std::optional<std::string>& anchor,
    const std::set<std::string>& actor_subnets,
    const std::optional<std::set<std::string>>& destination_subnets);

// ---- The broker's reply -----------------------------------------------------------------

VerbOutcome seal_mint_reply_outcome(const wire::SealCeremonyReply& reply);
VerbOutcome seal_enroll_reply_outcome(const wire::SealCeremonyReply& reply);

// ---- The verbs --------------------------------------------------------------------------

struct SealWorld {
    // The minter's dispatch results go under this root.
    std::filesystem::path endpoint_root;
    std::function<std::string()> read_stdin;
    std::function<std::optional<std::string>()> resolve_session_endpoint;
    std::function<net::registry::RosterSnapshot()> roster_snapshot;
    // The endpoint's `home_subnet`, none when its record does not say.
    std::function<std::optional<std::string>(std::string_view endpoint)> anchor_subnet;
    // Nothing when a daemon runs or was started, else why not.
    std::function<std::expected<void, std::string>()> autostart;
    std::function<std::expected<wire::BrokerClient, std::string>()> broker_connect;
    std::function<std::uint64_t()> now_ms;
    // This node's id (64 lower-case hex), none without a node key.
    std::function<std::optional<std::string>()> node_id;
    std::function<store::EnrollStore()> enroll_store;
    std::shared_ptr<authseam::SealAuthenticator> authenticator;
    proto::Sink* out = nullptr;  // none: standard output
    proto::Sink* err = nullptr;  // none: standard error
};

// The real world for the resolved home; the error is the home's failure.
std::expected<SealWorld, std::string> seal_world_default();

int seal_mint_command(const std::optional<std::string>& minter, const std::optional<std::string>& subnet,
                      bool from_shortform, const SealWorld& world);
int seal_mint_command(const std::optional<std::string>& minter, const std::optional<std::string>& subnet,
                      bool from_shortform);

int seal_enroll_authenticator_command(const std::optional<std::string>& endpoint,
                                      const std::optional<std::string>& subnet, const SealWorld& world);
int seal_enroll_authenticator_command(const std::optional<std::string>& endpoint,
                                      const std::optional<std::string>& subnet);

// The token minted over the body, or the refusal (possibly two lines). Prints
// nothing but the daemon-start warning.
std::expected<std::string, std::string> sealed_send(std::string_view target,
                                                    const std::optional<std::string>& sender,
                                                    const std::optional<std::string>& subnet,
                                                    std::string_view body, const SealWorld& world);
std::expected<std::string, std::string> sealed_send(std::string_view target,
                                                    const std::optional<std::string>& sender,
                                                    const std::optional<std::string>& subnet,
                                                    std::string_view body);

// Appends the shortform mint's outcome to the minter's dispatch results; a
// failed append is a DISPATCH_RESULTS_WARN line and nothing more.
void record_shortform_mint_result(std::string_view minter, bool minted, std::string_view code,
                                  const SealWorld& world);

}  // namespace vyn::cli::sealverb
