#pragma once
// The wire forms of the values nobody reads: a claimed node id (a string or
// null) and an ignored flag (a boolean). Included only by the families' .cpp.

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {

template <>
struct ValueCodec<net::wire::ClaimedNodeId> {
    // Never reached: the field is written only when not empty, and it always is.
    static void write(Json& out, const net::wire::ClaimedNodeId&) { out = nullptr; }
    template <class J>
    static std::expected<net::wire::ClaimedNodeId, RecordError> read(const J& in) {
        if (in.is_string() || in.is_null()) return net::wire::ClaimedNodeId{};
        return std::unexpected(RecordError::invalid("expected a string"));
    }
};

template <>
struct ValueCodec<net::wire::IgnoredFlag> {
    static void write(Json& out, const net::wire::IgnoredFlag&) { out = false; }
    template <class J>
    static std::expected<net::wire::IgnoredFlag, RecordError> read(const J& in) {
        if (in.is_boolean()) return net::wire::IgnoredFlag{};
        return std::unexpected(RecordError::invalid("expected a boolean"));
    }
};

}  // namespace vyn::proto
