#pragma once
// The bounds the daemon's socket servers put on their clients: how long a new
// connection has to say hello and how many connections each socket serves at
// once. The values are the named limits of vyn-proto; tests shorten them
// through the environment, read at each use.

#include <chrono>
#include <cstddef>

namespace vyn::wire {

// `proto::limits::hello_wait`, or VYN_HELLO_WAIT_MS when that is shorter.
std::chrono::milliseconds hello_wait();
// `proto::limits::request_wait`, or VYN_REQUEST_WAIT_MS when that is shorter.
std::chrono::milliseconds request_wait();
// `proto::limits::broker_connections`, or VYN_BROKER_MAX_CONNECTIONS when that is lower.
std::size_t broker_connection_cap();
// `proto::limits::seed_connections`, or VYN_SEED_MAX_CONNECTIONS when that is lower.
std::size_t seed_connection_cap();

}  // namespace vyn::wire
