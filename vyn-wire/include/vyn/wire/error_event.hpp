#pragma once
// `ErrorEvent`: the payload of every "error" answer on the broker socket.

#include <string>

#include "vyn/wire/record_codec.hpp"

namespace vyn::wire {

struct ErrorEvent {
    std::string message;
};

}  // namespace vyn::wire

template <>
struct vyn::proto::Codec<vyn::wire::ErrorEvent> {
    using R = vyn::wire::ErrorEvent;
    static constexpr auto fields = std::tuple{field("message", &R::message, always, required)};
};
