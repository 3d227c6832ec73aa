/*
 * Builds knock records and their one-word replies, parses the surfaces a knock asks for, and turns
 * the outcome of waiting for a reply into a reading and then a line of text. The replying side
 * writes its outcome as a word from a table, and knock_reading looks that word up in the same
 * table. Whatever can't be matched to a known outcome is reported as unconfirmed, never as queued.
 * The functions share no mutable state.
 */
#include "vyn/net/knockmsg/knockmsg.hpp"

#include <array>
#include <utility>

#include "../peerreq/claimed_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/policy/access/surfaces.hpp"

namespace vyn::proto {

template <>
struct Codec<net::wire::KnockRecord> {
    using M = net::wire::KnockRecord;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("kind", &M::kind),
        field("id", &M::id),
        field("knocker", &M::knocker),
        field("knocker_node_claimed", &M::knocker_node_claimed, omitted, default_empty),
        field("target", &M::target),
        field("surfaces", &M::surfaces, omitted, default_empty),
        field("mutual", &M::mutual, omitted, default_empty),
        field("as_user", &M::as_user, omitted, default_empty),
    };
};

template <>
struct Codec<net::wire::KnockReply> {
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{field("outcome", &net::wire::KnockReply::outcome)};
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::KnockRecord);
VYN_NDJSON_RECORD(vyn::net::wire::KnockReply);

namespace vyn::net::wire {

namespace {

// Serves both directions. An outcome without a row here would be sent with no word and read back
// as Unconfirmed.
constexpr std::array knock_outcome_words{
    std::pair{KnockOutcome::Queued, std::string_view("queued")},
    std::pair{KnockOutcome::RateLimited, std::string_view("rate_limited")},
    std::pair{KnockOutcome::Degraded, std::string_view("degraded")},
};

std::string_view knock_trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    // A blank-only string has to leave here, since substr throws when given npos as its start.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

KnockRecord knock_record_new(std::string id, std::string knocker, std::string target,
                             std::vector<std::string> surfaces, bool mutual, bool as_user) {
    // Filled by position, so the order must follow the struct's members. The claimed node is left
    // empty.
    return KnockRecord{"knock", std::move(id), std::move(knocker), {}, std::move(target), std::move(surfaces),
                       mutual,  as_user};
}

std::string_view knock_outcome_word(KnockOutcome outcome) {
    for (const auto& [o, word] : knock_outcome_words)
        if (o == outcome) return word;
    return {};
}

// The match is exact: "Queued" or a word with a trailing blank finds nothing.
std::optional<KnockOutcome> knock_outcome_from_word(std::string_view word) {
    for (const auto& [o, w] : knock_outcome_words)
        if (w == word) return o;
    return std::nullopt;
}

KnockReply knock_reply(KnockOutcome outcome) {
    return KnockReply{std::string(knock_outcome_word(outcome))};
}

// No option means MSG alone, and an empty list stands for ALL, not for no surface. ALL is
// recognised only as the whole option; inside a list it is looked up like other names. One unknown
// name fails the whole request, and duplicates are kept.
std::expected<std::vector<std::string>, std::string> knock_surfaces(std::optional<std::string_view> option) {
    if (!option) return std::vector<std::string>{"MSG"};
    if (policy::access::ascii_iequal(knock_trim(*option), "ALL")) return std::vector<std::string>{};
    std::vector<std::string> out;
    std::string_view rest = *option;
    while (true) {
        const auto comma = rest.find(',');
        // On the last name comma is npos, and substr then takes the rest. A trailing comma, as in
        // "MSG,", leads to a lookup of an empty name.
        const std::string_view name = knock_trim(rest.substr(0, comma));
        const auto found = policy::access::surface_table_find(name);
        if (!found) {
            std::string known;
            for (const auto& s : policy::access::surface_table()) {
                if (!known.empty()) known += ", ";
                known += s.name;
            }
            return std::unexpected("KNOCK_NO_SUCH_SURFACE: " + std::string(name) +
                                   " is not a control surface. Known surfaces: " + known +
                                   " (or ALL). Case does not matter");
        }
        // Stores the table's spelling rather than the caller's.
        out.emplace_back(found->name);
        // Must come before the prefix is removed: npos + 1 wraps to 0, so the last name would be
        // read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// With as_user set, the knock is filed under the node the caller passes in, and the knocker
// written in the record is ignored.
std::string knock_filed_knocker(const KnockRecord& record, std::string_view peer_node) {
    return record.as_user ? std::string(peer_node) : record.knocker;
}

KnockReading knock_reading(const ReplyWaitResult<KnockReply>& result) {
    using K = KnockReading::Kind;
    using R = ReplyWaitResult<KnockReply>::Kind;
    // Only Reply gets past this switch, so result.reply is read only when a reply came.
    switch (result.kind) {
        case R::Reply:
            break;
        case R::Ended:
            return {K::Unconfirmed, {}};
        case R::Silent:
            return {K::PeerSilent, {}};
        case R::Failed:
            return {K::Failed, result.error};
    }
    const auto outcome = knock_outcome_from_word(result.reply->outcome);
    // A word outside the table, say "busy", doesn't show what the peer did with the knock.
    if (!outcome) return {K::Unconfirmed, {}};
    switch (*outcome) {
        case KnockOutcome::Queued:
            return {K::Queued, {}};
        case KnockOutcome::RateLimited:
            return {K::RateLimited, {}};
        case KnockOutcome::Degraded:
            break;
    }
    return {K::Degraded, {}};
}

// No line means the knock was queued and there is nothing to report; each other kind yields text.
std::optional<std::string> knock_reading_line(const KnockReading& reading, std::string_view target_node) {
    using K = KnockReading::Kind;
    const std::string node = node_placeholder(target_node);
    switch (reading.kind) {
        case K::Queued:
            return std::nullopt;
        case K::RateLimited:
            return "KNOCK_RATE_LIMITED: " + node +
                   " is refusing knocks from this machine right now \u2014 nothing was recorded there. Try "
                   "again later";
        case K::Degraded:
            return "KNOCK_REMOTE_DEGRADED: " + node +
                   "'s knock inbox could not be read or written \u2014 nothing was recorded there";
        // From here the text says only that nothing is confirmed, because without a usable answer
        // the knock may or may not have been recorded. The two cases above rest on the peer's own
        // word.
        case K::Unconfirmed:
            return "KNOCK_UNCONFIRMED: " + node +
                   " gave no answer \u2014 it may be running a version that does not understand knocks, or "
                   "it "
                   "refused. Nothing is confirmed recorded";
        case K::PeerSilent:
            return "KNOCK_PEER_SILENT: " + node +
                   " accepted the knock and then answered nothing within the reply budget \u2014 it may be "
                   "wedged or overloaded rather than old or refusing. Nothing is confirmed recorded";
        case K::Failed:
            break;
    }
    // A failed wait passes its error on unchanged, with no code or node name added.
    return reading.error;
}

}  // namespace vyn::net::wire
