#pragma once
// The records of one pull of git history: the requester writes one Request;
// the responder answers with an optional Deny, then the bundle as Chunks
// closed by Done, or one Err. Every record carries the pull's sync_id.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vyn/net/wire/ndjson.hpp"

namespace vyn::net::sync {

struct Request {
    std::string sync_id;
    std::vector<std::string> refs;
    std::map<std::string, std::string> have_tips;  // branch name → the requester's tip commit
    bool operator==(const Request&) const = default;
};

struct Deny {
    std::string sync_id;
    std::vector<std::string> refs;
    std::string message;
    bool operator==(const Deny&) const = default;
};

// One piece of the bundle (at most transfer_piece_bytes before its base64).
struct Chunk {
    std::string sync_id;
    std::uint64_t offset = 0;
    std::string data_b64;
    bool operator==(const Chunk&) const = default;
};

struct Done {
    std::string sync_id;
    std::uint64_t total = 0;
    std::vector<std::string> refs;
    bool operator==(const Done&) const = default;
};

struct Err {
    std::string sync_id;
    std::string message;
    bool operator==(const Err&) const = default;
};

using SyncRecord = std::variant<Request, Deny, Chunk, Done, Err>;

}  // namespace vyn::net::sync

VYN_NDJSON_EXTERN(vyn::net::sync::SyncRecord);
