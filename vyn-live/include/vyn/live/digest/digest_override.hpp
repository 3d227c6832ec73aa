#pragma once
// The per-request digest settings a consumer sends with its digest request:
// how many turns the window keeps, how wide tool arguments are cut, and
// whether consecutive tool records collapse into one sprint. An unset setting
// leaves the value to the adapter's `[digest]` section and, where that is
// silent too, to the built-in default. The empty override changes nothing.
//
// Written as a JSON object in field order, unset fields left out (the empty
// override is `{}`). Read from an object (absent or null is unset, other keys
// ignored, a key given twice refused) or from an array of up to three values
// in field order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyn::live::digest {

struct DigestOverride {
    std::optional<std::uint64_t> window_turns;
    std::optional<std::uint64_t> arg_truncation;
    std::optional<bool> sprint_collapse;
    bool operator==(const DigestOverride&) const = default;
};

// The override with every setting unset: where `vyn endpoint digest` and
// `vyn adapter digest-proof` start.
DigestOverride digest_query_new();

// Compact JSON text; "{}" for the empty override.
std::string digest_override_text(const DigestOverride& override_);
nlohmann::ordered_json digest_override_json(const DigestOverride& override_);

// The error names the field and what it expected, never the value read.
std::expected<DigestOverride, std::string> digest_override_from_json(const nlohmann::ordered_json& value);
// One JSON document, bounded as every outside text is; a key repeated in the
// object is refused.
std::expected<DigestOverride, std::string> digest_override_parse(std::string_view text);

}  // namespace vyn::live::digest
