/*
 * Defines how a redeem request and its reply are mapped to named fields for NDJSON, built, and
 * interpreted. A request starts with a fresh id and a record; its receiver derives from the record
 * whom the redemption is for. The asking side passes the outcome of its wait through a reading
 * that folds transport results and reply contents into one kind. Nothing here keeps state between
 * calls.
 */
#include "vyn/net/redeemmsg/redeemmsg.hpp"

#include <ostream>
#include <utility>

#include "../peerreq/claimed_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::proto {

// No null_reads_as_absent: null is read only where the field is optional
// (`target`) or takes null itself (the claimed node id).
template <>
struct Codec<net::wire::RedeemRecord> {
    using M = net::wire::RedeemRecord;
    static constexpr auto fields = std::tuple{
        field("kind", &M::kind),
        field("id", &M::id),
        field("code", &M::code),
        field("redeemer", &M::redeemer),
        field("redeemer_node_claimed", &M::redeemer_node_claimed, omitted, default_empty),
        field("as_user", &M::as_user, omitted, default_empty),
    };
};

template <>
struct Codec<net::wire::RedeemReply> {
    using M = net::wire::RedeemReply;
    // Only `outcome` is listed without a default, which suits a refusal: it leaves all the other
    // fields at their empty values.
    static constexpr auto fields = std::tuple{
        field("outcome", &M::outcome),
        field("target", &M::target, omitted, default_none),
        field("granted", &M::granted, omitted, default_empty),
        field("admit_node", &M::admit_node, omitted, default_empty),
        field("reverse_opened", &M::reverse_opened, omitted, default_empty),
        field("reverse_requested", &M::reverse_requested, omitted, default_empty),
    };
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::RedeemRecord);
VYN_NDJSON_RECORD(vyn::net::wire::RedeemReply);

namespace vyn::net::wire {

// The claimed node id starts empty here; a caller that has one must set it on the returned record.
RedeemRecord redeem_record_new(std::string id, std::string code, std::string redeemer, bool as_user) {
    return RedeemRecord{"redeem", std::move(id), std::move(code), std::move(redeemer), {}, as_user};
}

std::string redeem_record_id(std::chrono::system_clock::time_point now) {
    return time_ms_id("redeem-", now);
}

RedeemReply redeem_reply_redeemed(std::string target, std::vector<std::string> granted, bool admit_node,
                                  bool reverse_requested) {
    return RedeemReply{"redeemed", std::move(target), std::move(granted), admit_node, {}, reverse_requested};
}

RedeemReply redeem_reply_refused() {
    return RedeemReply{"refused", std::nullopt, {}, false, {}, false};
}

std::optional<RedeemSubject> redeem_subject(const RedeemRecord& record) {
    // Checked first, so a user redemption succeeds whatever `redeemer` holds, and that text is not
    // carried into the subject.
    if (record.as_user) return RedeemSubject{true, {}};
    // Blank text names nobody: both "" and " \t" end here, before the id check.
    if (record.redeemer.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
    if (!proto::validate_endpoint_id(record.redeemer)) return std::nullopt;
    return RedeemSubject{false, record.redeemer};
}

RedeemReading redeem_reading(const ReplyWaitResult<RedeemReply>& result) {
    using K = RedeemReading::Kind;
    using R = ReplyWaitResult<RedeemReply>::Kind;
    switch (result.kind) {
        case R::Reply:
            break;
        case R::Ended:
            return {K::NoAnswer, std::nullopt, {}};
        case R::Silent:
            return {K::Silent, std::nullopt, {}};
        case R::Failed:
            return {K::Failed, std::nullopt, result.error};
    }
    const RedeemReply& reply = *result.reply;
    // Both parts are needed: "redeemed" without a target falls through to NoAnswer, as does any
    // outcome word not known here.
    if (reply.outcome == "redeemed" && reply.target) return {K::Redeemed, reply, {}};
    if (reply.outcome == "refused") return {K::Refused, std::nullopt, {}};
    return {K::NoAnswer, std::nullopt, {}};
}

// Keeps the code out of printed text; a new secret field must be left out here too.
std::string redeem_record_safe_form(const RedeemRecord& record) {
    std::string out = "RedeemRecord{kind=" + record.kind + ", id=" + record.id +
                      ", code=<redacted>, redeemer=" + record.redeemer;
    if (record.as_user) out += ", as_user";
    return out + "}";
}

// GoogleTest finds this overload by argument lookup, so a failed assertion prints the redacted
// form.
void PrintTo(const RedeemRecord& record, std::ostream* os) {
    *os << redeem_record_safe_form(record);
}

}  // namespace vyn::net::wire
