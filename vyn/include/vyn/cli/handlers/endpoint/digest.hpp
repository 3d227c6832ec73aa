// `vyn endpoint digest <ID> [--follow] [--last N] [--after SEQ]`: an
// endpoint's activity buffer. The delta stream is node-local, so following
// an endpoint of another node is refused before anything is contacted; a
// snapshot can be narrowed to what is newer than a cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/term/transcript.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::net::digestpull {
struct SnapshotPayload;
}

namespace vyn::cli {

namespace wansend {
template <class Payload>
struct RemoteCallOutcome;
}

struct DigestView {
    term::Digest digest;
    bool after_predates_window = false;  // the cursor lies before the oldest sequence number held
    bool operator==(const DigestView&) const = default;
};

// The snapshot narrowed to what is newer than `after`: a partial turn whole,
// another turn when its input or one of its entries is newer (keeping only
// the newer entries). A cursor below every sequence number gives the whole
// snapshot with the predates flag set.
DigestView digest_after(const term::Digest& snapshot, std::uint64_t after);

// The endpoint part of a qualified target: before the first "@", then after
// the first ":" of that.
std::string_view digest_endpoint_part(std::string_view target);

struct DigestRequest {
    std::string id;
    bool follow = false;
    bool json = false;
    std::optional<std::size_t> last;
    std::optional<std::uint64_t> after;
};

// The command: its refusals, this node's digest hub for a local id, the
// cross-node pull for a qualified one.
int endpoint_digest_run(const DigestRequest& request, proto::Sink& out, proto::Sink& err);
// A valid local id against the digest socket given, or this node's (the
// daemon started first when it is not running).
int endpoint_digest_local(const DigestRequest& request, std::optional<std::string> socket, proto::Sink& out,
                          proto::Sink& err);
// What a cross-node pull of `request.id` came to: the digest printed, a route
// back to this node run locally, or one failure line.
int digest_remote_report(const wansend::RemoteCallOutcome<net::digestpull::SnapshotPayload>& answer,
                         const DigestRequest& request, proto::Sink& out, proto::Sink& err);

}  // namespace vyn::cli
