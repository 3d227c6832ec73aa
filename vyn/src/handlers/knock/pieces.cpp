/*
 * Supplies the shared parts that the knock subcommands build on: time and randomness, printable
 * text, surface parsing, and the decisions on who is calling, who may answer and what an approval
 * would need. Callers and answerers are both classified from the session endpoint, with a
 * non-agent session set apart from an agent. Surface lists follow one convention throughout, that
 * an empty list means every surface, and the approval logic expands it when it has to ask about
 * each one. These functions return decisions or text and do not write to the knock or access
 * store.
 */
#include "vyn/cli/handlers/knock/pieces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sodium.h>

#include <chrono>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/node_key.hpp"

namespace vyn::cli::knockcmd {

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time
    // and so make everything look expired; it is held at 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    // sodium_init is idempotent and thread-safe; the static only spares the call.
    static const bool ready = ::sodium_init() >= 0;
    // Throws rather than hand back bytes that are not random. The static keeps its first result,
    // so after a failure each later call throws as well without trying again.
    if (!ready) throw std::runtime_error("libsodium cannot initialise its random source");
    std::vector<std::uint8_t> out(n);
    ::randombytes_buf(out.data(), out.size());
    return out;
}

// n counts bytes and not digits: 16 gives 32 characters.
std::string random_hex(std::size_t n) {
    return proto::hex_encode(random_bytes(n));
}

// Keeps at most the first 8 characters; a shorter id is kept whole. The ellipsis is added in
// either case, so the result is for display and not for comparing.
std::string node_short_display(std::string_view node) {
    std::string out(node.substr(0, 8));
    out += "\u2026";
    return out;
}

// The full public key as hex, or an empty string when no key can be had.
std::string local_node_id() {
    auto key = store::node_key_load_or_create();
    if (!key) return {};
    return proto::public_key_hex(key->public_key());
}

// Makes text fit for one terminal line: invalid UTF-8 and control characters each become U+FFFD,
// and the rest is copied byte for byte. A newline between a and b therefore shows as a replacement
// mark and does not start a new line. The result can be longer than the input, as the mark takes
// three bytes.
std::string knock_shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, pos);
        // Covers the characters below 0x20, DEL, and the range 0x80 to 0x9F, which some terminals
        // also obey. The test is on decoded characters, so bytes in that range inside a valid
        // longer sequence are left alone.
        const bool control = c.ch < 0x20 || c.ch == 0x7F || (c.ch >= 0x80 && c.ch <= 0x9F);
        if (!c.valid || control)
            out += "\uFFFD";
        else
            out.append(text.substr(pos, c.len));
        // A decoded length of 0 still moves on by one byte, otherwise the loop would never end.
        pos += c.len == 0 ? 1 : c.len;
    }
    return out;
}

bool nonempty_piece(std::string_view piece) {
    return !piece.empty();
}

namespace {

std::string_view knock_piece_trim(std::string_view text) {
    return proto::trim_unicode_white_space(text);
}

std::string knock_known_surfaces() {
    std::vector<std::string_view> names;
    for (const auto& row : policy::access::surface_table())
        names.push_back(row.name);
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// An absent option and ALL both give the empty list. ALL has that meaning only as the entire
// value; inside a comma list it is looked up like any other name. Order and repeats are kept, so
// "msg,MSG" yields the same name twice. The first unknown name fails the whole parse.
std::expected<std::vector<std::string>, std::string> knock_surfaces_parse(std::optional<std::string_view> option) {
    std::vector<std::string> out;
    if (!option) return out;
    if (policy::access::ascii_iequal(knock_piece_trim(*option), "ALL")) return out;
    std::string_view rest = *option;
    while (true) {
        const auto comma = rest.find(',');
        // On the last piece comma is npos, and substr then takes everything that is left.
        const std::string_view piece = knock_piece_trim(rest.substr(0, comma));
        if (nonempty_piece(piece)) {
            const auto row = policy::access::surface_table_find(piece);
            if (!row)
                return std::unexpected(fmt::format(
                    "KNOCK_NO_SUCH_SURFACE: {} is not a control surface. Known surfaces: {} (or ALL). Case does "
                    "not matter",
                    knock_shown(piece), knock_known_surfaces()));
            // Stores the table's spelling and not the typed one, so later comparisons can be
            // exact.
            out.emplace_back(row->name);
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last piece forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// The whole id has to match, with case; a shortened id does not find a knock.
bool knock_id_matches(const policy::knock::Knock& knock, std::string_view id) {
    return knock.id == id;
}

// There are three results: a name is the endpoint to act as, an empty optional is a session that
// is not an agent, and an error is a --for name not found here or an agent with no endpoint.
// Callers have to test the error first and the optional second.
std::expected<std::optional<std::string>, std::string> caller_agent_classify(
    const std::optional<std::string>& for_endpoint) {
    if (for_endpoint) {
        if (!perch_info_lookup(for_endpoint))
            return std::unexpected(fmt::format(
                "KNOCK_NO_SUCH_ENDPOINT: {} is not an endpoint on this machine \u2014 `--for` knocks on behalf of a "
                "LOCAL endpoint",
                knock_shown(*for_endpoint)));
        return for_endpoint;
    }
    if (!caller_emitter_kind(msg::resolve_session_endpoint())) return std::optional<std::string>{};
    auto again = msg::resolve_session_endpoint();
    if (!again || again->empty())
        return std::unexpected(std::string(
            "KNOCK_UNPROVEN: this session classifies as an agent but resolves to no endpoint \u2014 nothing can be "
            "stamped as the knocker"));
    return again;
}

bool single_sender_surface(std::string_view surface) {
    return policy::access::surface_binds_single_sender(surface);
}

// A knock made as a user is tied to the knocker's node and limited to user origin; any other is
// tied to the knocking endpoint with no limit on origin.
RuleSubject knock_rule_subject(const policy::knock::Knock& knock) {
    namespace access = policy::access;
    if (knock.as_user) return {access::Subject::node(knock.knocker_node), access::OriginQualifier::User};
    return {access::Subject::sender_endpoint(knock.knocker), access::OriginQualifier::Any};
}

policy::access::Subject knocker_node_subject(const policy::knock::Knock& knock) {
    return policy::access::Subject::node(knock.knocker_node);
}

// Fills in the rule an approval would carry and asks the policy code whether it admits a whole
// node. The edit lives only in memory and is dropped afterwards.
bool approval_rule_widens(const policy::access::Subject& subject, bool as_user) {
    namespace access = policy::access;
    access::AccessRuleEdit edit;
    edit.rule.subject = subject;
    edit.rule.origin = as_user ? access::OriginQualifier::User : access::OriginQualifier::Any;
    edit.rule.provenance = access::Provenance::KnockApprove;
    edit.rule.decision = access::RuleDecision::Allow;
    return access::rule_edit_admits_node(edit);
}

// Splits the surfaces by whether they prove a single sender, since the two halves are granted to
// different subjects, then collects the halves whose rule would admit a whole node. With one
// surface of each sort, the first is tested against knock_rule_subject and the second against the
// knocker's node. Used for display as well as for deciding, so it must stay free of side effects.
ApprovalNeed knock_approve_resolve(const policy::access::AccessStore& store, const policy::knock::Knock& knock,
                                   const std::vector<std::string>& surfaces, bool person) {
    std::vector<std::string> single;
    std::vector<std::string> rest;
    for (const auto& s : surfaces)
        (single_sender_surface(s) ? single : rest).push_back(s);

    // Each widening group is a surface list; an empty one is every surface.
    std::vector<std::vector<std::string>> widening;
    if (!single.empty()) {
        const RuleSubject subject = knock_rule_subject(knock);
        if (approval_rule_widens(subject.subject, subject.origin == policy::access::OriginQualifier::User))
            widening.push_back(single);
    }
    // No surfaces means all of them. Both halves are empty then, so one rule for the knocker's
    // node is tested, and the group added is the empty list.
    if (surfaces.empty()) {
        if (approval_rule_widens(knocker_node_subject(knock), false)) widening.emplace_back();
    } else if (!rest.empty()) {
        if (approval_rule_widens(knocker_node_subject(knock), false)) widening.push_back(rest);
    }
    // A person may widen without further conditions, so the policy lookups below are skipped.
    if (widening.empty() || person) return {};
    // One surface that the target may not open to a node settles the outcome for all groups.
    // AdmitNode is returned only when each covered surface passes.
    for (const auto& group : widening) {
        std::vector<std::string> covered = group;
        // The policy is asked by surface name, so the empty list is written out as the full table
        // first; left empty, it would pass without a single check.
        if (covered.empty())
            for (const auto& row : policy::access::surface_table())
                covered.emplace_back(row.name);
        for (const auto& s : covered)
            if (!policy::access::access_endpoint_may_admit_node(store, knock.target, s))
                return {ApprovalNeed::Kind::EngineRoomOnly, {}};
    }
    return {ApprovalNeed::Kind::AdmitNode, knock.knocker_node};
}

std::vector<std::string> code_seal_scope_lines(const std::vector<std::string>& subnets) {
    if (subnets.empty())
        return {"local only: this node is in no subnet, so the code carries no route and redeems on this machine "
                "alone"};
    if (subnets.size() == 1)
        return {fmt::format("sealed to subnet {}: only a member can read where it points, and it redeems from any "
                            "of their machines",
                            subnets.front())};
    return {fmt::format("sealed to {} subnets ({}): a member of ANY of them can read where it points and redeem it",
                        subnets.size(), fmt::join(subnets, ", ")),
            "a multi-subnet code is only readable by nodes running this version or later \u2014 an older one reports "
            "it as unknown-or-expired, with no way to tell that age was the reason. Seal to one subnet (--subnet "
            "<name>) if the redeemer may be behind."};
}

// The keys come out in the order they are set here. Values are stored raw and not passed through
// knock_shown, because the JSON writer escapes control characters itself and the replace handler
// deals with invalid UTF-8.
std::string knock_inbox_json(const std::vector<policy::knock::Knock>& knocks) {
    using Json = nlohmann::ordered_json;
    Json rows = Json::array();
    for (const auto& k : knocks) {
        Json row = Json::object();
        row["id"] = k.id;
        row["knocker"] = k.knocker;
        row["node"] = k.knocker_node;
        row["surfaces"] = k.surfaces;
        row["send_receive"] = k.mutual;
        row["expires_ms"] = k.expires_ms;
        rows.push_back(std::move(row));
    }
    try {
        return rows.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli::knockcmd {

// A session that is not an agent gets the default answerer; an agent gets person set to false,
// plus its endpoint if it has one.
KnockAnswerer knock_answerer_of_process() {
    auto endpoint = msg::resolve_session_endpoint();
    if (!caller_emitter_kind(endpoint)) return {};
    // An empty name is turned into none, so an agent without an identity can never equal a knock's
    // target.
    if (endpoint && endpoint->empty()) endpoint.reset();
    return {false, std::move(endpoint)};
}

bool answerer_is_engine_room(const KnockAnswerer& answerer) {
    return !answerer.person && answerer.endpoint && proto::is_engine_room_id(*answerer.endpoint);
}

// Returns nullopt when the answer is allowed, otherwise the text to print. A person or the engine
// room may answer any knock. Another agent may answer only a knock addressed to its own endpoint,
// so bob may answer one for bob but not one for carol.
std::optional<std::string> knock_answer_refusal(const policy::knock::Knock& knock, const KnockAnswerer& answerer) {
    if (answerer.person || answerer_is_engine_room(answerer)) return std::nullopt;
    // A knock on the node is never an endpoint's own, even if the target string should equal its
    // name; those are left to the engine room or a person.
    const bool own = knock.tier == policy::knock::TargetTier::Endpoint && answerer.endpoint &&
                     *answerer.endpoint == knock.target;
    if (own) return std::nullopt;
    const std::string addressed = knock.tier == policy::knock::TargetTier::Node
                                      ? std::string("the engine room")
                                      : knock_shown(knock.target);
    return fmt::format(
        "KNOCK_NOT_YOURS: {} is addressed to {} \u2014 only that inbox's own endpoint, the engine room or a person at "
        "this machine may answer it; nothing was changed",
        knock_shown(knock.id), addressed);
}

}  // namespace vyn::cli::knockcmd
