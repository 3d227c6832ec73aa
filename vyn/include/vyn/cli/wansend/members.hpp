// The other cross-node members of the command line: knock, fork, knock
// answer, code redemption, serve probe and the remote leg of `vyn rc`. Each
// runs the steps of the cross-node frame it needs, writes one record on one
// stream the local daemon carries, reads one reply and folds it into an
// outcome its handler renders. A member never prints and never exits; every
// failure is a value.
//
// Knock and fork settle their target before any daemon is touched, so a
// target that is local, unknown, ambiguous or malformed starts nothing. The
// answer and redemption are given their node.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli::wansend {

// ---- Reaching the local daemon ----------------------------------------------------

// This node's id from the home's node key (minted when missing); the error
// reads "node identity: {error}".
std::expected<std::string, std::string> own_node_identity(const std::filesystem::path& home);

// Makes sure a daemon runs and connects to its broker socket with a reader
// and the 30 s read deadline. The error is the member's own text: "daemon did
// not come up" or "broker connect: {error}".
using BrokerLink = std::function<std::expected<wire::BrokerClient, std::string>()>;
BrokerLink broker_link_for_home(const std::filesystem::path& home);

// ---- Outcomes ------------------------------------------------------------------------

struct KnockSendOutcome {
    enum class Kind { Queued, RateLimited, Degraded, NoVerdict, TimedOut, Local, Ambiguous, NotFound, Excluded, Failed };
    Kind kind = Kind::Failed;
    std::string node;  // Queued ... TimedOut
    std::string text;  // Ambiguous, Failed
    bool operator==(const KnockSendOutcome&) const = default;
};

struct ForkRemoteOutcome {
    enum class Kind { Local, NoSource, Ambiguous, Forked, Refused, NoReply, TimedOut, DeleteSourceRemote, Failed };
    Kind kind = Kind::Failed;
    std::string node;                   // Forked, Refused, NoReply, TimedOut, DeleteSourceRemote
    std::string word;                   // Refused: the peer's outcome word, unchanged
    std::optional<std::string> detail;  // Refused: the peer's detail, unchanged
    std::string text;                   // Ambiguous, Failed
    bool operator==(const ForkRemoteOutcome&) const = default;
};

struct AnswerRemoteOutcome {
    enum class Kind { Applied, Ignored, NoVerdict, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string node;  // all but Failed
    std::string text;  // Failed
    bool operator==(const AnswerRemoteOutcome&) const = default;
};

struct RedeemRemoteOutcome {
    enum class Kind { Redeemed, Refused, NoVerdict, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string node;  // all but Failed
    // Redeemed: what the code opened and what the grant covers.
    std::string target;
    std::vector<std::string> granted;
    bool admit_node = false;
    bool reverse_requested = false;
    std::string text;  // Failed; never the code
    bool operator==(const RedeemRemoteOutcome&) const = default;
};

struct RcDialOutcome {
    enum class Kind { Dialed, Ambiguous, NotFound, Local, Failed };
    Kind kind = Kind::Failed;
    wire::NetDialed dialed;  // Dialed: the connection the rc client opens its stream on
    std::string label;       // Dialed, Failed: the node's display label ("?" before the node was resolved)
    std::string text;        // Ambiguous, Failed
};

// ---- The mappers of the request functions' answers ---------------------------------

KnockSendOutcome knock_send_outcome_of(const net::xnode::KnockRequestOutcome& answer, std::string_view node);
ForkRemoteOutcome fork_outcome_of(const net::wire::ForkReading& answer, std::string_view node);
AnswerRemoteOutcome answer_outcome_of(const net::wire::AnswerReading& answer, std::string_view node);
RedeemRemoteOutcome redeem_outcome_of(const net::wire::RedeemReading& answer, std::string_view node);

// ---- The members -----------------------------------------------------------------------

struct KnockSendFields {
    std::string target;  // the address text as given
    std::string knocker;
    std::string id;
    std::vector<std::string> surfaces;
    bool mutual = false;
    bool as_user = false;
};
KnockSendOutcome knock_send_remote(const std::filesystem::path& home, const KnockSendFields& fields,
                                   const BrokerLink& link);
KnockSendOutcome knock_send_remote(const std::filesystem::path& home, const KnockSendFields& fields);

struct ForkFields {
    std::string source;  // the address text as given
    std::string new_id;
    std::string subnet;
    bool delete_source = false;
};
ForkRemoteOutcome fork_remote(const std::filesystem::path& home, const ForkFields& fields, const BrokerLink& link);
ForkRemoteOutcome fork_remote(const std::filesystem::path& home, const ForkFields& fields);

AnswerRemoteOutcome knock_answer_remote(const std::filesystem::path& home, std::string_view knocker_node,
                                        std::string_view id, std::string_view answerer, bool approved,
                                        const BrokerLink& link);
AnswerRemoteOutcome knock_answer_remote(const std::filesystem::path& home, std::string_view knocker_node,
                                        std::string_view id, std::string_view answerer, bool approved);

// `code` is the inner code; it is a credential and appears in no outcome.
RedeemRemoteOutcome code_redeem_remote(const std::filesystem::path& home, std::string_view node,
                                       std::string_view code, std::string_view redeemer, bool as_user,
                                       const BrokerLink& link);
RedeemRemoteOutcome code_redeem_remote(const std::filesystem::path& home, std::string_view node,
                                       std::string_view code, std::string_view redeemer, bool as_user);

// True only when the node answered that it serves the subnet; every failure,
// silence included, is false.
bool serve_probe_remote(const std::filesystem::path& home, std::string_view node, std::string_view subnet,
                        const BrokerLink& link);
bool serve_probe_remote(const std::filesystem::path& home, std::string_view node, std::string_view subnet);

// The remote leg of `vyn rc`: resolves the target (no contact fallback) and
// dials its node with the rc client's own broker client.
RcDialOutcome rc_dial_remote(const std::filesystem::path& home, wire::BrokerClient& client, std::string_view target);
// This node's registry instance of the target, given this node's id; none
// when the registry names another node, several, or none.
std::optional<net::registry::Instance> rc_local_instance(const std::filesystem::path& home, std::string_view own,
                                                         std::string_view target);
// The target's registry instance when exactly one other node holds it.
std::optional<net::registry::Instance> rc_remote_instance(const std::filesystem::path& home, std::string_view target);

}  // namespace vyn::cli::wansend
