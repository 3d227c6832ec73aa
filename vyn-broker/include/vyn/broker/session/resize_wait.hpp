#pragma once
// The two waits of a resize: for the session's resize transition to admit it
// (another may be in flight), and for the session's output to go still so that
// bytes drawn for the old size do not mix into the new one. Both run on the
// requesting connection's thread; the clock is passed in so tests need no
// real time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/wait_clock.hpp"

namespace vyn::broker {

inline constexpr std::chrono::milliseconds resize_admit_bound{1000};
inline constexpr std::chrono::milliseconds resize_poll_step{5};
inline constexpr std::chrono::milliseconds resize_settle_cap{250};
inline constexpr std::chrono::milliseconds resize_quiet_period{20};

// Asks `try_begin` until it admits; a refusal met at or after one second is
// returned as the request's error.
std::expected<void, std::string> resize_admit_wait(
    const WaitClock& clock, const std::function<std::expected<void, std::string>()>& try_begin);

enum class SettleEnd { Quiet, Capped };

// Returns once `next_output_seq` has not moved for 20 ms, or at the 250 ms cap,
// which writes the RESIZE_SETTLE_CAP line.
SettleEnd resize_settle_wait(const WaitClock& clock, const std::function<std::uint64_t()>& next_output_seq,
                             const LineSink& sink);

// `VYN_TEST_RESIZE_WINDOW_MS` when it holds a number above 0: how long a resize
// keeps its transition open after the terminal took the size (a test valve).
std::chrono::milliseconds test_resize_window();
void test_resize_window_sleep(const WaitClock& clock);

}  // namespace vyn::broker
