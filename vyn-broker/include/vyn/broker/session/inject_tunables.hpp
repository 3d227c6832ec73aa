#pragma once
// The typing path's tunables as the worker reads them, at each use (a test or
// an operator may change them between messages).
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vyn::broker {

std::size_t inject_text_chunk();
std::chrono::milliseconds inject_commit_deadline();
std::chrono::milliseconds inject_settle_window();
std::chrono::milliseconds inject_echo_window();
std::uint32_t inject_miss_strike_budget();
std::uint32_t translate_respawn_budget();

}  // namespace vyn::broker
