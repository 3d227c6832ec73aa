/*
 * Maps the records of an attach stream to and from JSON lines. Each record type has a codec that
 * lists its keys and says which must be present, which are left out when empty and what a missing
 * one reads as. The tagged union then joins the types under "kind", whose word picks the codec for
 * the rest of the object. Lines go through the NDJSON registration and already parsed values
 * through attach_record_from_value; both refuse repeated keys by the same rule. Keys and kind
 * words are the wire format, so renaming one breaks peers that still use the old name.
 */
#include "vyn/net/attach/attach_record.hpp"

#include <array>
#include <utility>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/wire/input_path_codec.hpp"

namespace vyn::proto {

namespace attach_records = net::attach;

// Has to be specialized ahead of the codec for Request, which carries an identity under "client":
// a specialization must be declared before its first use.
template <>
struct Codec<attach_records::AttachClientIdentity> {
    using R = attach_records::AttachClientIdentity;
    static constexpr std::string_view expecting = "struct AttachClientIdentity";
    static constexpr auto fields = std::tuple{
        field("version", &R::version, always, required),
        field("platform", &R::platform, always, required),
    };
};

// All four keys must be present, since client_policy_applies weighs each of them.
template <>
struct Codec<attach_records::AttachClientPolicy> {
    using R = attach_records::AttachClientPolicy;
    static constexpr std::string_view expecting = "struct AttachClientPolicy";
    static constexpr auto fields = std::tuple{
        field("minimum_version", &R::minimum_version, always, required),
        field("platforms", &R::platforms, always, required),
        field("roles", &R::roles, always, required),
        field("reason", &R::reason, always, required),
    };
};

// Only session_id and from_seq are needed to decode a request. The smallest one is
// {"kind":"request","session_id":"s","from_seq":0}; it gets the default attach intent, while
// endpoint_id, code and client read as none and gen and seal_ceremony as empty. The intent is
// always written, so a reader never depends on sharing the writer's default.
template <>
struct Codec<attach_records::Request> {
    using R = attach_records::Request;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("from_seq", &R::from_seq, always, required),
        field("intent", &R::intent, always, default_value(::vyn::wire::default_attach_intent)),
        field("endpoint_id", &R::endpoint_id, omitted, default_none),
        field("gen", &R::gen, omitted, default_empty),
        field("code", &R::code, omitted, default_none),
        field("seal_ceremony", &R::seal_ceremony, omitted, default_empty),
        field("client", &R::client, omitted, default_none),
    };
};

template <>
struct Codec<attach_records::Output> {
    static constexpr auto fields = std::tuple{
        field("seq", &attach_records::Output::seq, always, required),
        field("data_b64", &attach_records::Output::data_b64, always, required),
    };
};

// Shares data_b64 with Output, but carries an op_id where Output carries a seq; both keys of each
// are required.
template <>
struct Codec<attach_records::Input> {
    static constexpr auto fields = std::tuple{
        field("data_b64", &attach_records::Input::data_b64, always, required),
        field("op_id", &attach_records::Input::op_id, always, required),
    };
};

// The request sits whole under one key instead of being spread among the record's own keys, so its
// keys cannot clash with "kind". InputPathsReply does the same under "reply".
template <>
struct Codec<attach_records::InputPaths> {
    static constexpr auto fields =
        std::tuple{field("request", &attach_records::InputPaths::request, always, required)};
};

template <>
struct Codec<attach_records::InputPathsReply> {
    static constexpr auto fields =
        std::tuple{field("reply", &attach_records::InputPathsReply::reply, always, required)};
};

template <>
struct Codec<attach_records::Resize> {
    static constexpr auto fields = std::tuple{
        field("rows", &attach_records::Resize::rows, always, required),
        field("cols", &attach_records::Resize::cols, always, required),
    };
};

// Has the same keys as Resize, so the kind word alone tells them apart:
// {"kind":"resize","rows":24,"cols":80} and {"kind":"size","rows":24,"cols":80} decode to
// different types.
template <>
struct Codec<attach_records::Size> {
    static constexpr auto fields = std::tuple{
        field("rows", &attach_records::Size::rows, always, required),
        field("cols", &attach_records::Size::cols, always, required),
    };
};

// A line without the code key decodes too, and like a null it gives no exit code.
template <>
struct Codec<attach_records::Exit> {
    // The one null a writer puts down: an ended session without an exit code.
    static constexpr auto fields =
        std::tuple{field("code", &attach_records::Exit::code, null_when_none, default_none)};
};

template <>
struct Codec<attach_records::Notice> {
    static constexpr auto fields = std::tuple{field("text", &attach_records::Notice::text, always, required)};
};

template <>
struct Codec<attach_records::ClientPolicy> {
    static constexpr auto fields =
        std::tuple{field("policies", &attach_records::ClientPolicy::policies, always, required)};
};

template <>
struct Codec<attach_records::Displaced> {
    static constexpr auto fields = std::tuple{field("by", &attach_records::Displaced::by, always, required)};
};

// Three keys are required; the other four may be missing without failing the decoding, so code
// that uses destination, payload_to_sign_b64 or fido2_node has to test for none first.
template <>
struct Codec<attach_records::SealCeremony> {
    using R = attach_records::SealCeremony;
    static constexpr auto fields = std::tuple{
        field("ceremony_id", &R::ceremony_id, always, required),
        field("content_b64", &R::content_b64, always, required),
        field("subnet", &R::subnet, always, required),
        field("destination", &R::destination, omitted, default_none),
        field("payload_to_sign_b64", &R::payload_to_sign_b64, omitted, default_none),
        field("fido2_node", &R::fido2_node, omitted, default_none),
        field("offer_enroll", &R::offer_enroll, omitted, default_empty),
    };
};

// Only ceremony_id is required. A record with neither code nor signature_hex still decodes, so the
// codec gives no promise that an answer to the ceremony is inside.
template <>
struct Codec<attach_records::SealCeremonyCode> {
    using R = attach_records::SealCeremonyCode;
    static constexpr auto fields = std::tuple{
        field("ceremony_id", &R::ceremony_id, always, required),
        field("code", &R::code, omitted, default_none),
        field("signature_hex", &R::signature_hex, omitted, default_none),
        field("enroll_pubkey_hex", &R::enroll_pubkey_hex, omitted, default_none),
        field("enroll_backend_kind", &R::enroll_backend_kind, omitted, default_none),
    };
};

// The detail must be present whatever the outcome; a writer with nothing to add still sends the
// key.
template <>
struct Codec<attach_records::SealCeremonyResult> {
    using R = attach_records::SealCeremonyResult;
    static constexpr auto fields = std::tuple{
        field("ceremony_id", &R::ceremony_id, always, required),
        field("outcome", &R::outcome, always, required),
        field("detail", &R::detail, always, required),
    };
};

template <>
struct TaggedUnion<attach_records::AttachRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr std::string_view expecting = "internally tagged enum AttachRecord";
    // Each alternative of AttachRecord needs its word here, and attach_record_word looks words up
    // by the alternative's index. A new record type therefore takes a codec above and an entry in
    // this list.
    static constexpr auto words = kind_words<attach_records::AttachRecord>(
        kind<attach_records::Request>("request"), kind<attach_records::Output>("output"),
        kind<attach_records::Input>("input"), kind<attach_records::InputPaths>("input_paths"),
        kind<attach_records::InputPathsReply>("input_paths_reply"), kind<attach_records::Resize>("resize"),
        kind<attach_records::Size>("size"), kind<attach_records::Exit>("exit"),
        kind<attach_records::Notice>("notice"), kind<attach_records::ClientPolicy>("client_policy"),
        kind<attach_records::Displaced>("displaced"), kind<attach_records::SealCeremony>("seal_ceremony"),
        kind<attach_records::SealCeremonyCode>("seal_ceremony_code"),
        kind<attach_records::SealCeremonyResult>("seal_ceremony_result"));
};

}  // namespace vyn::proto

namespace vyn::net::wire {

// Unknown keys are skipped however often they come; a repeat of a key the
// record reads, or of "kind", refuses the line.
template <>
inline constexpr std::optional<proto::RepeatRule> ndjson_repeats<attach::AttachRecord> =
    proto::RepeatRule::ListedKeys;

}  // namespace vyn::net::wire

// Stands after the codecs, the union and the repeat rule because a template specialization must be
// declared before anything instantiates it.
VYN_NDJSON_RECORD(vyn::net::attach::AttachRecord);

namespace vyn::net::attach {

// The index is that of the alternative the record holds now, so a record holding a Resize gives
// "resize".
std::string_view attach_record_word(const AttachRecord& record) {
    return proto::TaggedUnion<AttachRecord>::words[record.index()];
}

// A parsed JSON object holds each key once, so repeats can no longer be seen in `value`; the
// caller has to pass those noted during parsing in `repeats`.
std::expected<AttachRecord, proto::RecordError> attach_record_from_value(const nlohmann::json& value,
                                                                         const proto::RepeatedKeys& repeats) {
    return proto::decode_value_refusing_repeats<AttachRecord>(value, repeats, proto::RepeatRule::ListedKeys);
}

}  // namespace vyn::net::attach
