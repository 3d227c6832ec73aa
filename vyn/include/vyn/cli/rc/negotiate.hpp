// How `vyn rc` gets an attachment. A session on this node is attached on rc's
// own broker connection, the attach served in rc itself (`local_link.hpp`), so
// a key and its echo cross one connection each way. For one on another node
// rc's broker dials the node the subnet registry names and the attachment is a
// stream on that node-to-node connection, served by the attach host there.
// The client only ever speaks to its own broker.
//
// The negotiation probes the daemon, finds the session (bringing the engine
// room up when a code was given), dials, sends the attach request and follows
// the stream. `rc_command` runs it once, and the reconnecting session again on
// every attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/rc/interactive_loop.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli::rc {

struct RcAttachment {
    std::unique_ptr<RcLink> link;
    // The remote node's label; none for a session on this node.
    std::optional<std::string> remote;
    // The next operation id, shared with the loop.
    std::shared_ptr<std::atomic<std::uint64_t>> op_counter;
};

struct NegotiateFailure {
    enum class Kind { Notice, DaemonDown, Failure } kind = Kind::Failure;
    std::string text;  // Notice, Failure
    bool operator==(const NegotiateFailure&) const = default;
};

using NegotiateResult = std::expected<RcAttachment, NegotiateFailure>;

// 8 random bytes, little-endian, shifted right by one: a 63-bit start.
std::uint64_t rc_op_counter_seed();

// The op counter's next value before adding 1.
inline std::uint64_t rc_next_op_id(std::atomic<std::uint64_t>& counter) {
    return counter.fetch_add(1, std::memory_order_relaxed);
}

NegotiateResult rc_negotiate_intent(std::string_view target, AttachIntent intent,
                                    std::optional<wire::BrokerClient> client,
                                    const std::optional<std::string>& code);

// "RC_ESTABLISH est_seq=.. endpoint=.. intent=.. conn=.. session=.. stream=.. remote=..".
std::string rc_establish_line(std::uint64_t est_seq, std::string_view target, AttachIntent intent,
                              std::uint64_t conn, std::uint64_t session, std::uint64_t stream,
                              const std::optional<std::string>& remote);

}  // namespace vyn::cli::rc
