#pragma once
// `[service]`: the resident service the daemon supervises on an adapter's
// behalf, whatever the adapter's kind.

#include <cstdint>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Service {
    std::string command;  // a command template with `{adapter_dir}` and `{adapter_name}`
    // No default: the adapter's author must say whether an outside binary rises
    // with the daemon itself.
    ServiceStart start = ServiceStart::Boot;
    // The cooperative-exit grace before the supervisor kills the service: a
    // service can delay its stop, never refuse it.
    std::uint64_t stop_grace_ms = 30000;

    friend bool operator==(const Service&, const Service&) = default;
};

// What an absent `stop_grace_ms` gives; the schema publishes the same value.
constexpr std::uint64_t default_stop_grace_ms() {
    return 30000;
}

// `command` and `start` are required, in that order.
Read<Service> read_service(const Value& v);

}  // namespace vyn::runtime::manifest
