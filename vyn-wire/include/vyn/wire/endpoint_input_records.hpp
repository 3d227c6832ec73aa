#pragma once
// Records of handing a message to a hosted endpoint for injection into its
// session ("endpoint-input" → "endpoint-injected").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct EndpointInputReq {
    std::string endpoint;
    std::string data_b64;
    // Inject even while the endpoint is active (mid-turn).
    bool native = false;
    // The spool row a drain claimed this message from: a typing that outlasts
    // the answer's bound is kept in that row, not in a second one.
    std::optional<std::int64_t> spool_row;
};

// How long the broker waits for a message to reach the session's terminal
// before it answers "not delivered"; a sender's read of the answer waits longer.
inline constexpr std::chrono::milliseconds endpoint_input_answer_bound{8'000};

// delivered: written into the session's terminal (every write the translation
// program typed for it was taken). spool_deferred: not injected because the
// endpoint is active; never true together with delivered. held: still being
// typed when the bound came, and kept by the broker in the endpoint's spool
// until it is written out: the sender must not store it again. parked: typed in
// part and stopped (why); kept in the spool, never typed again.
struct EndpointInjected {
    std::string endpoint;
    bool delivered = false;
    bool spool_deferred = false;
    bool held = false;
    std::optional<std::string> parked;
    // Not injected: older messages wait in the endpoint's spool, and a sender
    // (not a drain) queues behind them.
    bool behind_waiting = false;
    // Not injected: a person is typing a line at the session's prompt; the
    // message waits in the spool until that line is entered or cleared.
    bool persons_line = false;
    // With persons_line: what holds the line is what an earlier message typed
    // in part left there (not a person's keys): the program's next prompt or
    // a person's Ctrl-C frees it.
    bool line_left = false;
    // Delivered (or held) by an earlier request that brought the same message
    // (by its id): not typed again, and shown to the session's readers once.
    bool typed_before = false;
};

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::EndpointInputReq> {
    using R = wire::EndpointInputReq;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("data_b64", &R::data_b64, always, required),
        field("native", &R::native, always, default_empty),
        field("spool_row", &R::spool_row, omitted, default_none),
    };
};

template <>
struct Codec<wire::EndpointInjected> {
    using R = wire::EndpointInjected;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("delivered", &R::delivered, always, required),
        field("spool_deferred", &R::spool_deferred, always, default_empty),
        field("held", &R::held, omitted, default_empty),
        field("parked", &R::parked, omitted, default_none),
        field("behind_waiting", &R::behind_waiting, omitted, default_empty),
        field("persons_line", &R::persons_line, omitted, default_empty),
        field("typed_before", &R::typed_before, omitted, default_empty),
        field("line_left", &R::line_left, omitted, default_empty),
    };
};

}  // namespace vyn::proto
