#pragma once
// The digest hub: the publisher of endpoint transcript digests on the digest
// socket. Every request rebuilds the endpoint's digest; the hub keeps the last
// one per endpoint with a version that grows by one for each change, and
// pushes each change to the endpoint's followers as a delta of turns (the
// count of unchanged leading turns and the new tail). State lives in memory
// only: versions start again at 0 when the hub's process starts again.
//
//     hub:    "digest_snapshot"  -> "digest_result" {digest?, version}
//             "digest_reproject" -> nothing
//             "digest_subscribe" -> "digest_delta" {version, from, turns} ... until the connection ends
//             any other word     -> skipped, the next frame is read
//
// The connecting side sends a hello with role brain first and gets none back.
// Nothing that goes wrong on a connection is printed; a request that does not
// decode closes its connection without a reply.

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/live/digest/digest_override.hpp"
#include "vyn/term/transcript.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::hubs::digesthub {

// ---- Records --------------------------------------------------------------------

struct DigestReq {
    std::string id;
    std::uint64_t from_version = 0;
    live::digest::DigestOverride over;
    bool operator==(const DigestReq&) const = default;
};

struct DigestResult {
    std::optional<term::Digest> digest;  // left out when the endpoint has no digest
    std::uint64_t version = 0;
    bool operator==(const DigestResult&) const = default;
};

// The digest at `version` is the first `from` turns of the receiver's digest
// followed by `turns`.
struct DigestUpdate {
    std::uint64_t version = 0;
    std::uint64_t from = 0;
    std::vector<term::Turn> turns;
    bool operator==(const DigestUpdate&) const = default;
};

// Written as objects in field order; read from an object (unknown keys
// ignored) or from an array of the values in field order. The errors name the
// field, never its value.
std::string digest_req_text(const DigestReq& req);
std::expected<DigestReq, std::string> digest_req_parse(std::string_view json_text);
std::string digest_result_text(const DigestResult& result);
std::expected<DigestResult, std::string> digest_result_parse(std::string_view json_text);
std::string digest_update_text(const DigestUpdate& update);
std::expected<DigestUpdate, std::string> digest_update_parse(std::string_view json_text);

// ---- The hub --------------------------------------------------------------------

// One follower's updates, in publication order. Offering never blocks; a
// follower that falls `digest_subscriber_queue` updates behind is cut off.
class DigestQueue {
  public:
    // False once the queue is closed or has overflowed.
    bool offer(const DigestUpdate& update);
    // The next update; nothing once the queue is closed or overflowed.
    std::optional<DigestUpdate> next();
    // The follower has gone: offers are refused and publications drop the queue.
    void close();
    bool gone() const;

  private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<DigestUpdate> updates_;
    bool closed_ = false;
    bool overflowed_ = false;
};

// Builds the digest of one endpoint under an override; never fails.
using DigestBuild = std::function<term::Digest(std::string_view id, const live::digest::DigestOverride& over)>;

struct DigestHubEntry {
    term::Digest digest;
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<DigestQueue>> subscribers;
};

struct DigestHub {
    DigestBuild build;
    std::mutex lock;
    std::map<std::string, DigestHubEntry, std::less<>> entries;
    std::mutex connections_lock;
    std::size_t connections = 0;
};

std::shared_ptr<DigestHub> digest_hub_new(DigestBuild build);

struct DigestPublished {
    term::Digest digest;
    std::uint64_t version = 0;
};
DigestPublished digest_hub_publish(DigestHub& hub, std::string_view id, term::Digest digest);

struct DigestSubscription {
    term::Digest digest;
    std::uint64_t version = 0;
    std::shared_ptr<DigestQueue> queue;
};
// Refused when the endpoint already has `digest_subscribers` followers.
std::optional<DigestSubscription> digest_hub_subscribe(DigestHub& hub, std::string_view id);

std::size_t digest_common_prefix(const std::vector<term::Turn>& a, const std::vector<term::Turn>& b);

// Serves one connection until the client hangs up, a subscription ends or a
// frame cannot be read or written.
void digest_conn_serve(wire::Stream connection, const std::shared_ptr<DigestHub>& hub);
// Accepts until listening or accepting fails, and returns that failure. Each
// connection is served on a detached thread of its own; past
// `digest_hub_connections` at once a new one is closed unread.
std::expected<void, wire::IoError> digest_hub_serve(std::string_view socket_name, const std::shared_ptr<DigestHub>& hub);
// The same on a listener already made (tests).
std::expected<void, wire::IoError> digest_hub_serve_on(wire::Listener& listener, const std::shared_ptr<DigestHub>& hub);

// ---- Clients --------------------------------------------------------------------

// Connects and sends the hello (role brain); waits for nothing.
std::expected<wire::Stream, wire::IoError> digest_connect(std::string_view socket_name);

struct DigestSnapshot {
    term::Digest digest;
    std::uint64_t version = 0;
};
// One "digest_snapshot" on a connection of its own: nothing when the hub has
// no digest for the endpoint. The reply's kind word is not looked at.
std::expected<std::optional<DigestSnapshot>, wire::IoError> digest_snapshot(
    std::string_view socket_name, std::string_view id, const live::digest::DigestOverride& over);
// One "digest_reproject" with the default override; returns once it is written.
std::expected<void, wire::IoError> digest_reproject(std::string_view socket_name, std::string_view id);

// Follows one endpoint: every "digest_delta" goes to the callback, which
// answers whether to go on; frames of other kinds are dropped. The end of the
// stream is done, not an error; a delta that does not decode is the error.
std::expected<void, wire::IoError> digest_subscribe(std::string_view socket_name, std::string_view id,
                                                    std::uint64_t from_version,
                                                    const std::function<bool(const DigestUpdate&)>& callback);

}  // namespace vyn::hubs::digesthub
