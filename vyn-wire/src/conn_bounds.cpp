#include "vyn/wire/conn_bounds.hpp"

#include <cstdint>

#include "vyn/proto/tunables.hpp"

namespace vyn::wire {

// The table lets the environment only tighten these bounds (see its rows).

std::chrono::milliseconds hello_wait() {
    return std::chrono::milliseconds(static_cast<std::int64_t>(*proto::tunable_number("VYN_HELLO_WAIT_MS")));
}

std::chrono::milliseconds request_wait() {
    return std::chrono::milliseconds(static_cast<std::int64_t>(*proto::tunable_number("VYN_REQUEST_WAIT_MS")));
}

std::size_t broker_connection_cap() {
    return static_cast<std::size_t>(*proto::tunable_number("VYN_BROKER_MAX_CONNECTIONS"));
}

std::size_t seed_connection_cap() {
    return static_cast<std::size_t>(*proto::tunable_number("VYN_SEED_MAX_CONNECTIONS"));
}

}  // namespace vyn::wire
