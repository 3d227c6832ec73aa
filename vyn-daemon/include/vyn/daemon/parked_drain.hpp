// The parked drain: the mail waiting in the spool of an idle broker-hosted
// endpoint, injected into its session through the broker. Started by the
// api verb that reports the endpoint idle, by a send that finds it idle, and
// by the live-agent host for every endpoint it finds due.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vyn::daemon {

// The broker hosts the endpoint (its perch is live, no listener address is
// registered, its record's `controllable` is true), its `.idle` marker exists
// and its spool holds an undelivered message whose time to live has not run out.
bool parked_drain_due(const std::filesystem::path& endpoint_root, std::string_view id);

// Injects the idle endpoint's undelivered, not deferred messages in their
// order; after the first the broker does not take, the rest go back to the
// spool. Each injected message is published as MSG_IN. The number injected.
std::uint64_t inject_into_endpoint(const std::filesystem::path& home,
                                   const std::filesystem::path& endpoint_root, std::string_view target,
                                   std::uint64_t now_ms);

}  // namespace vyn::daemon
