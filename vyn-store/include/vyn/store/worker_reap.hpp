// Removal of the dead or stale worker endpoints that a parent endpoint started
// (their directories under the parent's "nested"). Used by the daemon's
// live-agent host on every census pass and by the api verb that ends an endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

// A worker younger than this is kept whatever else holds: it may not have
// written its readiness marker yet.
inline constexpr std::uint64_t reap_young_secs = 60;

// Removes the worker directories it does not keep; returns their ids in listing order.
std::vector<std::string> reap_nested_workers(const Path& endpoint_root, std::string_view parent_id,
                                             bool parent_online, std::uint64_t max_age_secs,
                                             std::uint64_t now_secs);
std::vector<std::string> reap_nested_workers_home(std::string_view parent_id, bool parent_online,
                                                  std::uint64_t max_age_secs, std::uint64_t now_secs);
// 0 stays 0 (no limit); any other limit is at least 3,600 seconds.
std::uint64_t reap_age_floor(std::uint64_t max_age_secs);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now);

}  // namespace vyn::store
