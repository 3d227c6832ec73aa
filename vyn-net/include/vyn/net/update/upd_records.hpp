#pragma once
// The records of the release exchanges between nodes: the pull (Query, then
// Offer or UpToDate; Fetch or FetchArtifact, then Chunks closed by Done, or
// Err) and the status exchange (StatusQuery, then Status). Every record
// carries the exchange's upd_id.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vyn/net/wire/ndjson.hpp"

namespace vyn::net::update {

struct Query {
    std::string upd_id;
    std::uint64_t current_version = 0;
    std::string channel;
    bool operator==(const Query&) const = default;
};

// The staged metadata and its signature, verbatim as they were signed.
struct Offer {
    std::string upd_id;
    std::string metadata_json;
    std::string signature_hex;
    bool operator==(const Offer&) const = default;
};

struct UpToDate {
    std::string upd_id;
    bool operator==(const UpToDate&) const = default;
};

struct Fetch {
    std::string upd_id;
    bool operator==(const Fetch&) const = default;
};

struct FetchArtifact {
    std::string upd_id;
    std::string platform;
    bool operator==(const FetchArtifact&) const = default;
};

struct StatusQuery {
    std::string upd_id;
    bool operator==(const StatusQuery&) const = default;
};

// Each value is left out when the node has none (or the asker may not see it).
struct Status {
    std::string upd_id;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> staged_version;
    std::optional<std::uint64_t> applied_version;
    std::optional<std::string> last_outcome;
    bool operator==(const Status&) const = default;
};

// One piece of the artifact (at most transfer_piece_bytes before its base64).
struct Chunk {
    std::string upd_id;
    std::uint64_t offset = 0;
    std::string data_b64;
    bool operator==(const Chunk&) const = default;
};

struct Done {
    std::string upd_id;
    std::uint64_t total = 0;
    bool operator==(const Done&) const = default;
};

struct Err {
    std::string upd_id;
    std::string message;
    bool operator==(const Err&) const = default;
};

using UpdRecord =
    std::variant<Query, Offer, UpToDate, Fetch, FetchArtifact, StatusQuery, Status, Chunk, Done, Err>;

}  // namespace vyn::net::update

VYN_NDJSON_EXTERN(vyn::net::update::UpdRecord);
