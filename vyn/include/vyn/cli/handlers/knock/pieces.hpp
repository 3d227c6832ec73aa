// The small pieces the knock answering verbs (list, deny, approve, new-code)
// are built from: the clock and random source they share, who the caller is,
// the surface option, what approving a knock would need and whom its rules
// name, how far a new code reaches, and how a knock's text is shown. Knocks
// filed by other nodes carry their texts as those nodes wrote them, so
// anything shown from a knock goes through `knock_shown` first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::cli::knockcmd {

// Milliseconds since the Unix epoch; a clock set before it reads 0.
std::uint64_t now_ms();
// `n` bytes from the system's cryptographic random source.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// Two lower-case hex digits per byte of random_bytes(n).
std::string random_hex(std::size_t n);

// The first 8 characters of a node id followed by "…".
std::string node_short_display(std::string_view node);
// This node's id (64 lower-case hex), minting the key when missing; empty
// when the key can neither be read nor made.
std::string local_node_id();

// The text with every control character (C0, DEL, C1, line breaks included)
// and every ill-formed UTF-8 byte replaced by U+FFFD, so a text another node
// wrote can neither forge a line nor drive the terminal.
std::string knock_shown(std::string_view text);

// A piece of the surfaces option survives when it is not empty.
bool nonempty_piece(std::string_view piece);
// The surfaces option: absent, or "ALL" in any case (trimmed), gives the
// empty list (every surface); otherwise the comma-separated pieces, trimmed,
// empty ones dropped, each looked up in the surface table ignoring case and
// written as the table writes it, repeats and order kept. A text with no
// piece left is every surface too. The first unknown piece gives the
// KNOCK_NO_SUCH_SURFACE line.
std::expected<std::vector<std::string>, std::string> knock_surfaces_parse(std::optional<std::string_view> option);

// Exact, case included.
bool knock_id_matches(const policy::knock::Knock& knock, std::string_view id);

// Who runs a knock verb, from the calling session (no `--for`): none for the
// humans at this machine, else the agent's endpoint. An agent whose session
// resolves to no endpoint is refused with KNOCK_UNPROVEN. With `--for`, that
// endpoint when its record reads, else KNOCK_NO_SUCH_ENDPOINT.
std::expected<std::optional<std::string>, std::string> caller_agent_classify(
    const std::optional<std::string>& for_endpoint);

// Whether the surface binds a single sender (MSG only).
bool single_sender_surface(std::string_view surface);

// The subject and origin of the rules approving a knock writes for its
// single-sender surfaces: the knocker's node with origin user for a knock made
// as the humans at a machine, else the knocker as a sender endpoint, origin any.
struct RuleSubject {
    policy::access::Subject subject;
    policy::access::OriginQualifier origin = policy::access::OriginQualifier::Any;
    bool operator==(const RuleSubject&) const = default;
};
RuleSubject knock_rule_subject(const policy::knock::Knock& knock);
// The node subject naming the knock's knocker_node.
policy::access::Subject knocker_node_subject(const policy::knock::Knock& knock);
// Whether the allow rule approving would add (this subject, these surfaces,
// origin user when `as_user`, else any) admits a whole machine.
bool approval_rule_widens(const policy::access::Subject& subject, bool as_user);

// What approving a knock for these surfaces (empty: every surface) needs.
struct ApprovalNeed {
    enum class Kind { Plain, AdmitNode, EngineRoomOnly } kind = Kind::Plain;
    std::string node;  // AdmitNode: the knocker's node
    bool operator==(const ApprovalNeed&) const = default;
};
ApprovalNeed knock_approve_resolve(const policy::access::AccessStore& store, const policy::knock::Knock& knock,
                                   const std::vector<std::string>& surfaces, bool person);

// The lines that tell a code minter where the code is sealed: one for no
// subnet or one, two for several.
std::vector<std::string> code_seal_scope_lines(const std::vector<std::string>& subnets);

// The knocks of an inbox as one pretty-printed JSON array of rows (id,
// knocker, node, surfaces, send_receive, expires_ms, in that order); empty
// when it cannot be rendered.
std::string knock_inbox_json(const std::vector<policy::knock::Knock>& knocks);

}  // namespace vyn::cli::knockcmd

namespace vyn::cli::knockcmd {

// Who answers a knock: a person at this machine, or an agent and the endpoint
// its session resolves to (none when it resolves to none).
struct KnockAnswerer {
    bool person = true;
    std::optional<std::string> endpoint;
    bool operator==(const KnockAnswerer&) const = default;
};
KnockAnswerer knock_answerer_of_process();
// Whether the answerer holds the engine room's standing.
bool answerer_is_engine_room(const KnockAnswerer& answerer);
// An agent answers only the knocks addressed to its own endpoint, unless it
// is the engine room; a person answers any. The KNOCK_NOT_YOURS line, or none.
std::optional<std::string> knock_answer_refusal(const policy::knock::Knock& knock, const KnockAnswerer& answerer);

}  // namespace vyn::cli::knockcmd
