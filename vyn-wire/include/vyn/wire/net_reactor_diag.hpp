#pragma once
// The payload of "net-reactor-diag-reply": the broker's view of its network
// reactor, for `rc`'s hitch diagnostics. Without a network host the two network
// figures are null.

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/wire/record_codec.hpp"

namespace vyn::wire {

struct NetReactorDiag {
    std::string diagnostic = "rc-hitch";
    std::uint32_t broker_pid = 0;
    std::string broker_version;
    std::uint64_t sampled_at_ms = 0;
    bool net_enabled = false;
    std::optional<std::uint64_t> net_canary_age_ms;
    std::optional<std::uint64_t> active_dial_tasks;
};

}  // namespace vyn::wire

template <>
struct vyn::proto::Codec<vyn::wire::NetReactorDiag> {
    using R = vyn::wire::NetReactorDiag;
    static constexpr auto fields = std::tuple{
        field("diagnostic", &R::diagnostic, always, required),
        field("broker_pid", &R::broker_pid, always, required),
        field("broker_version", &R::broker_version, always, required),
        field("sampled_at_ms", &R::sampled_at_ms, always, required),
        field("net_enabled", &R::net_enabled, always, required),
        field("net_canary_age_ms", &R::net_canary_age_ms, null_when_none, default_none),
        field("active_dial_tasks", &R::active_dial_tasks, null_when_none, default_none),
    };
};
