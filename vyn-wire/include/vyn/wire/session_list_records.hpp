#pragma once
// Records of listing the broker's live sessions ("sessions" → "sessions-reply").
// Reading is lenient on purpose: every field but the session id has a default,
// so an older or newer broker's list still reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct SessionInfo {
    std::uint64_t session_id = 0;
    std::string endpoint;
    // One past the highest output number written to the session's controller (0 before any).
    std::uint64_t resume_seq = 0;
    // None when nobody controls, or the controller subscribed without `by`.
    std::optional<std::string> controller_by;
    std::optional<std::uint32_t> pid;
    std::string adapter;
    std::uint64_t spawned_ms_ago = 0;
};

// What a listing asks for: every session, or only the rows of one endpoint. A
// command that asks after its own endpoint (a start, an attach) names it, so
// the answer does not grow with the number of sessions hosted. A broker that
// does not know the field lists every session, so a caller still picks its
// endpoint's row out of the reply.
struct SessionsReq {
    std::optional<std::string> endpoint;
};

struct SessionsReply {
    std::vector<SessionInfo> sessions;
    // Endpoints whose accepted bring-up has not produced a session yet.
    std::vector<std::string> bringing_up;
};

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::SessionInfo> {
    using R = wire::SessionInfo;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("endpoint", &R::endpoint, always, default_empty),
        proto::field("resume_seq", &R::resume_seq, always, default_empty),
        proto::field("controller_by", &R::controller_by, null_when_none, default_none),
        proto::field("pid", &R::pid, omitted, default_none),
        proto::field("adapter", &R::adapter, omitted, default_empty),
        proto::field("spawned_ms_ago", &R::spawned_ms_ago, always, default_empty),
    };
};

template <>
struct Codec<wire::SessionsReq> {
    using R = wire::SessionsReq;
    static constexpr auto fields = std::tuple{
        proto::field("endpoint", &R::endpoint, omitted, default_none),
    };
};

template <>
struct Codec<wire::SessionsReply> {
    using R = wire::SessionsReply;
    static constexpr auto fields = std::tuple{
        proto::field("sessions", &R::sessions, always, default_empty),
        proto::field("bringing_up", &R::bringing_up, omitted, default_empty),
    };
};

}  // namespace vyn::proto
