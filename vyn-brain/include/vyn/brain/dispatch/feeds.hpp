#pragma once
// The reply feeds: the readers of the streams whose records the brain handles
// one by one and answers (message, fork, knock, presence, answer, redeem). All
// share one reading loop: subscribe from the stream's start (the opener is its
// first record), cut complete lines, decode each as the feed's record, hand it
// to the record step; the first reply goes out as one line with the stream's
// finish, later replies are dropped. Only the stream's own failures end a feed
// Failed; a record step's trouble shows in its reply or a line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/brain/dispatch/dispatch.hpp"

namespace vyn::net::wire {
struct KnockRecord;
struct KnockReply;
struct PresenceRecord;
struct PresenceReply;
struct ForkRecord;
struct ForkReply;
}  // namespace vyn::net::wire

namespace vyn::brain::dispatch {

// Writes one diagnostic line (standard error when `log` is empty).
void dispatch_say(const std::function<void(std::string_view)>& log, std::string_view line);

DispatchOutcome message_feed(StreamCall& call, const DispatchHandlers& handlers);
DispatchOutcome fork_feed(StreamCall& call, const DispatchHandlers& handlers);
DispatchOutcome knock_feed(StreamCall& call, const std::function<void(std::string_view)>& log);
DispatchOutcome presence_feed(StreamCall& call, std::string_view broker_socket);
DispatchOutcome answer_feed(StreamCall& call, const DispatchHandlers& handlers);
DispatchOutcome redeem_feed(StreamCall& call, const DispatchHandlers& handlers,
                            const std::function<void(std::string_view)>& log);

// The knock intake of one record: every record is answered.
net::wire::KnockReply knock_intake(const net::wire::KnockRecord& record, std::string_view peer,
                                   std::uint64_t now_ms, const std::function<void(std::string_view)>& log);

// The fork of one record: nothing when the peer may not fork `source`.
std::optional<net::wire::ForkReply> serve_fork_request(const net::wire::ForkRecord& record, std::string_view peer,
                                                       const DispatchHandlers& handlers);

// The listener probe: 0 no live address, 1 reachable, 2 unreachable (an
// address that does not parse, is not loopback, or refuses within 500 ms).
int local_listener_probe(const std::filesystem::path& endpoint_root, std::string_view endpoint);
// The broker's view of a hosted endpoint.
enum class HostedView { None, Idle, Busy };
std::string_view presence_word(HostedView view, int probe);
// The presence answer of one record: nothing when the peer may not message the target.
std::optional<net::wire::PresenceReply> presence_answer(const net::wire::PresenceRecord& record,
                                                        std::string_view peer,
                                                        const std::filesystem::path& endpoint_root,
                                                        std::string_view broker_socket);

}  // namespace vyn::brain::dispatch
