#pragma once
// The snapshot a digest pull carries: the endpoint's transcript digest and
// its version, written as compact JSON text inside the "ok" reply's
// `payload` string, and read back by the requester with the digest's own
// codec (vyn-term). Also the requester's reading of its wait, which parses
// that text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyn/net/digestpull/digest_pull_record.hpp"
#include "vyn/term/transcript.hpp"

namespace vyn::net::digestpull {

struct SnapshotPayload {
    term::Digest digest;        // as the serving node's digest service returned it
    std::uint64_t version = 0;  // the digest's version when the snapshot was taken
    bool operator==(const SnapshotPayload&) const = default;
};

// {"digest":{...},"version":N}, compact; never fails (text that is not UTF-8
// is written with U+FFFD in its place).
std::string snapshot_payload_text(const SnapshotPayload& snapshot);
// Both keys required, unknown keys ignored; a repeated key, nesting past the
// bound, text that is not UTF-8 or anything after the object refuses it. The
// error names the fault or the field, never the payload's text.
std::expected<SnapshotPayload, std::string> snapshot_payload_parse(std::string_view text);

// "ok" with the snapshot's text.
DigestPullReply digest_pull_ok_reply(const SnapshotPayload& snapshot);

struct DigestPullReading {
    enum class Kind {
        Snapshot,       // "ok" with a payload that parsed
        NoDigest,       // "no_digest", whatever its payload
        Failed,         // any other outcome, or an unreadable payload; `text` is the reason
        Unanswered,     // the stream ended without a reply: the access gate refused
        NeverAnswered,  // no data within the read deadline; `text` is digest_pull_never_answered
        StreamFailed,   // `text` is the stream's error
    } kind = Kind::Unanswered;
    SnapshotPayload snapshot;  // Snapshot
    std::string text;
    bool operator==(const DigestPullReading&) const = default;
};
// An "ok" payload that does not parse fails with "unreadable snapshot payload: {}".
DigestPullReading digest_pull_reading(const wire::ReplyWaitResult<DigestPullReplyLine>& result);

}  // namespace vyn::net::digestpull
