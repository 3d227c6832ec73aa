#include "vyn/broker/session/inject_tunables.hpp"

#include "vyn/proto/tunables.hpp"

namespace vyn::broker {

namespace {

std::chrono::milliseconds lane_ms(std::uint64_t value) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

}  // namespace

std::size_t inject_text_chunk() {
    return static_cast<std::size_t>(*proto::tunable_number("VYN_INJECT_TEXT_CHUNK"));
}
std::chrono::milliseconds inject_commit_deadline() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_COMMIT_DEADLINE_MS"));
}
std::chrono::milliseconds inject_settle_window() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_SETTLE_MS"));
}
std::chrono::milliseconds inject_echo_window() {
    return lane_ms(*proto::tunable_number("VYN_INJECT_ECHO_MS"));
}
std::uint32_t inject_miss_strike_budget() {
    return static_cast<std::uint32_t>(*proto::tunable_number("VYN_INJECT_MISS_STRIKE_BUDGET"));
}
std::uint32_t translate_respawn_budget() {
    return static_cast<std::uint32_t>(*proto::tunable_number("VYN_TRANSLATE_RESPAWN_BUDGET"));
}

}  // namespace vyn::broker
