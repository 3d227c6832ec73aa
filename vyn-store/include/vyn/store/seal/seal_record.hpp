// The two records of the seal feed, in the form they have both at rest and on
// the peer wire: a seal (seals.json) and an authenticator enrollment (its store
// belongs to the access policy). The wire tags around them and the line framing
// are the peer wire's; these give one record's JSON value each way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyn::store {

// A piece of content bound to the endpoint that minted it, the time and the
// ceremony that proved a person was there; known by its token.
struct SealRecord {
    std::string token;            // 10 symbols of SEAL_TOKEN_ALPHABET when minted here
    std::string content_hash;     // SHA-256 of the content, 64 lower-case hex digits
    std::string minter;           // "subnet:endpoint@node", exactly as the minting caller gave it
    std::uint64_t minted_at = 0;  // ms since the Unix epoch
    std::string ceremony_kind;    // "fido2", "totp", or whatever the caller gave
    std::optional<std::string> signature_hex;  // over seal_signing_payload; "fido2" seals only
    bool operator==(const SealRecord&) const = default;
};

// An authenticator key enrolled for one node in one subnet.
struct EnrollmentRecord {
    std::string pubkey_hex;
    std::string node;
    std::string subnet;
    std::uint64_t enrolled_at = 0;
    std::string backend_kind;
    bool operator==(const EnrollmentRecord&) const = default;
};

// The record's object, keys in the record's order; signature_hex is left out
// when there is none, never written as null.
nlohmann::ordered_json seal_record_json(const SealRecord& record);
// From an object, or an array of its values in field order (five or six). Exact
// key names, unknown keys ignored, signature_hex null or missing meaning none.
// A repeated key is the text reader's to refuse (read_seal_record).
std::expected<SealRecord, std::string> seal_record_from_json(const nlohmann::ordered_json& value);
// One record from its text, refusing a key given twice.
std::expected<SealRecord, std::string> read_seal_record(std::string_view text);

// All five keys always, in the record's order.
nlohmann::ordered_json enrollment_record_json(const EnrollmentRecord& record);
// From an object (all five keys required, unknown keys ignored) or an array of the five values.
std::expected<EnrollmentRecord, std::string> enrollment_record_from_json(const nlohmann::ordered_json& value);
std::expected<EnrollmentRecord, std::string> read_enrollment_record(std::string_view text);

}  // namespace vyn::store
