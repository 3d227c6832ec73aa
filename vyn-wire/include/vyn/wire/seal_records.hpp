#pragma once
// Records of the seal ceremony: the requester's two requests and its one final
// reply, and the controller's open event, answers and results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct SealCeremonyReq {
    std::string endpoint;
    std::string subnet;
    std::string content_b64;
    // Where the sealed content goes, shown to the operator; none for a plain mint.
    std::optional<std::string> destination;
};

struct SealEnrollReq {
    std::string endpoint;
    std::string subnet;
    std::string pubkey_hex;
    std::string backend_kind;
};

struct SealCeremonyReply {
    std::string outcome;
    std::string detail;
    // Only with "admitted" when a seal was minted; the one place a token travels.
    std::optional<std::string> token;
};

struct SealCeremonyOpenEvent {
    std::uint64_t session_id = 0;
    std::uint64_t ceremony_id = 0;
    std::string content_b64;
    std::string subnet;
    std::optional<std::string> destination;
    // What an enrolled authenticator signs to admit without a code; with `fido2_node`.
    std::optional<std::string> payload_to_sign_b64;
    std::optional<std::string> fido2_node;
    // No authenticator is enrolled: the controller may enroll one with this seal.
    bool offer_enroll = false;
};

// One attempt: a signature, else a code, else (neither) the operator cancelled.
struct SealCeremonyCodeReq {
    std::uint64_t ceremony_id = 0;
    std::optional<std::string> code;  // a secret, never logged
    std::optional<std::string> signature_hex;
    std::optional<std::string> enroll_pubkey_hex;
    std::optional<std::string> enroll_backend_kind;
};

struct SealCeremonyResultEvent {
    std::uint64_t session_id = 0;
    std::uint64_t ceremony_id = 0;
    std::string outcome;
    std::string detail;
};

// The only outcome words the broker writes.
inline constexpr std::string_view seal_admitted = "admitted";
inline constexpr std::string_view seal_refused = "refused";
inline constexpr std::string_view seal_throttled = "throttled";
inline constexpr std::string_view seal_cancelled = "cancelled";

// Ceremony kinds a minted seal is stored with.
inline constexpr std::string_view seal_kind_fido2 = "fido2";
inline constexpr std::string_view seal_kind_totp = "totp";

// The only authenticator backend produced and verified.
inline constexpr std::string_view seal_backend_hello_kcm = "hello-kcm-rs256";

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::SealCeremonyReq> {
    using R = wire::SealCeremonyReq;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("subnet", &R::subnet, always, required),
        field("content_b64", &R::content_b64, always, required),
        field("destination", &R::destination, omitted, default_none),
    };
};

template <>
struct Codec<wire::SealEnrollReq> {
    using R = wire::SealEnrollReq;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("subnet", &R::subnet, always, required),
        field("pubkey_hex", &R::pubkey_hex, always, required),
        field("backend_kind", &R::backend_kind, always, required),
    };
};

template <>
struct Codec<wire::SealCeremonyReply> {
    using R = wire::SealCeremonyReply;
    static constexpr auto fields = std::tuple{
        field("outcome", &R::outcome, always, required),
        field("detail", &R::detail, always, default_empty),
        field("token", &R::token, omitted, default_none),
    };
};

template <>
struct Codec<wire::SealCeremonyOpenEvent> {
    using R = wire::SealCeremonyOpenEvent;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("ceremony_id", &R::ceremony_id, always, required),
        field("content_b64", &R::content_b64, always, required),
        field("subnet", &R::subnet, always, required),
        field("destination", &R::destination, omitted, default_none),
        field("payload_to_sign_b64", &R::payload_to_sign_b64, omitted, default_none),
        field("fido2_node", &R::fido2_node, omitted, default_none),
        field("offer_enroll", &R::offer_enroll, omitted, default_empty),
    };
};

template <>
struct Codec<wire::SealCeremonyCodeReq> {
    using R = wire::SealCeremonyCodeReq;
    static constexpr auto fields = std::tuple{
        field("ceremony_id", &R::ceremony_id, always, required),
        field("code", &R::code, omitted, default_none),
        field("signature_hex", &R::signature_hex, omitted, default_none),
        field("enroll_pubkey_hex", &R::enroll_pubkey_hex, omitted, default_none),
        field("enroll_backend_kind", &R::enroll_backend_kind, omitted, default_none),
    };
};

template <>
struct Codec<wire::SealCeremonyResultEvent> {
    using R = wire::SealCeremonyResultEvent;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("ceremony_id", &R::ceremony_id, always, required),
        field("outcome", &R::outcome, always, required),
        field("detail", &R::detail, always, default_empty),
    };
};

}  // namespace vyn::proto
