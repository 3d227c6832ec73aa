#pragma once
// `ErrorEvent`: the payload of every "error" answer on the broker socket.

#include <string>

#include "vyn/daemon/record_codec.hpp"

namespace vyn::daemon {

struct ErrorEvent {
    std::string message;
};

template <>
struct Codec<ErrorEvent> {
    static constexpr auto fields = std::tuple{field("message", &ErrorEvent::message, always, required)};
};

}  // namespace vyn::daemon
