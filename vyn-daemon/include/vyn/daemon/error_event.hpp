#pragma once
// `ErrorEvent`: the payload of every "error" answer on the broker socket.

#include <string>

#include "vyn/daemon/record_codec.hpp"

namespace vyn::daemon {

struct ErrorEvent {
    std::string message;
};

}  // namespace vyn::daemon

template <>
struct vyn::proto::Codec<vyn::daemon::ErrorEvent> {
    using R = vyn::daemon::ErrorEvent;
    static constexpr auto fields = std::tuple{field("message", &R::message, always, required)};
};
