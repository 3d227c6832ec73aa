#pragma once
// `[digest]`: the adapter's session-digest extractor, an opaque command that
// turns the harness's native log into transcript records, and the adapter's
// defaults for presenting a digest. Not the transcript digest of terminal
// hosting, which only shares the name.

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Digest {
    DigestStrategy strategy = DigestStrategy::LocateNormalize;
    std::string extractor;
    std::optional<std::string> source;  // `locate_normalize` only; none: `[history]`'s locate_template
    // Presentation defaults a consumer may override; none: the core's fallback.
    std::optional<std::uint64_t> window_turns;
    std::optional<std::uint64_t> arg_truncation;
    std::optional<bool> sprint_collapse;

    friend bool operator==(const Digest&, const Digest&) = default;
};

// What an absent `strategy` gives: manifests written before the key existed
// read as before.
constexpr DigestStrategy default_digest_strategy() {
    return DigestStrategy::LocateNormalize;
}

// `extractor` is required; in the array form `strategy` stands first and takes
// its default, so an empty array fails at position 1.
Read<Digest> read_digest(const Value& v);

}  // namespace vyn::runtime::manifest
