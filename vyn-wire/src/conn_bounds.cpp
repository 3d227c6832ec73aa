#include "vyn/wire/conn_bounds.hpp"

#include <algorithm>
#include <cstdint>

#include "vyn/proto/env_tunable.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::wire {

namespace {

// The environment may only tighten a bound: a larger value, zero (which would
// refuse everyone) or a value that is not a number reads as the bound itself.
std::uint64_t tightened(const char* name, std::uint64_t bound) {
    auto value = proto::env_unsigned(name);
    return value && *value > 0 ? std::min(*value, bound) : bound;
}

}  // namespace

std::chrono::milliseconds hello_wait() {
    const auto bound = static_cast<std::uint64_t>(proto::limits::hello_wait.count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(tightened("VYN_HELLO_WAIT_MS", bound)));
}

std::size_t broker_connection_cap() {
    return static_cast<std::size_t>(
        tightened("VYN_BROKER_MAX_CONNECTIONS", proto::limits::broker_connections));
}

std::size_t seed_connection_cap() {
    return static_cast<std::size_t>(tightened("VYN_SEED_MAX_CONNECTIONS", proto::limits::seed_connections));
}

}  // namespace vyn::wire
