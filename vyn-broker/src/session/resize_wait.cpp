/*
 * Provides the two bounded waits of a resize and a pause for tests, all on a clock the caller
 * supplies. Admission retries until the begin is accepted or its bound passes; the settle wait
 * then polls the output sequence until it stands still or its cap is reached.
 */
#include "vyn/broker/session/resize_wait.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vyn/sys/env.hpp"

namespace vyn::broker {

std::expected<void, std::string> resize_admit_wait(
    const WaitClock& clock, const std::function<std::expected<void, std::string>()>& try_begin) {
    const auto deadline = clock.now() + resize_admit_bound;
    for (;;) {
        // Tried before the deadline is looked at, so there is at least one attempt, and the error
        // returned is that of the last one.
        auto admitted = try_begin();
        if (admitted) return {};
        if (clock.now() >= deadline) return std::unexpected(admitted.error());
        clock.sleep(resize_poll_step);
    }
}

SettleEnd resize_settle_wait(const WaitClock& clock, const std::function<std::uint64_t()>& next_output_seq,
                             const LineSink& sink) {
    const auto cap = clock.now() + resize_settle_cap;
    std::uint64_t seen = next_output_seq();
    auto quiet_since = clock.now();
    for (;;) {
        if (clock.now() >= cap) {
            const std::string line = fmt::format(
                "RESIZE_SETTLE_CAP: the drain never went still within {}ms (a continuously-producing child); "
                "proceeding with the resize — in-flight old-geometry bytes may land in the new epoch "
                "[REQ-RC-RESIZE-GEOMETRY-EPOCH]",
                resize_settle_cap.count());
            sink_line(sink, line);
            return SettleEnd::Capped;
        }
        clock.sleep(resize_poll_step);
        const std::uint64_t now_seq = next_output_seq();
        if (now_seq != seen) {
            seen = now_seq;
            quiet_since = clock.now();
            continue;
        }
        // Quiet counts from the last poll that saw a new seq, so output in every poll step can end
        // this wait only through the cap.
        if (clock.now() - quiet_since >= resize_quiet_period) return SettleEnd::Quiet;
    }
}

std::chrono::milliseconds test_resize_window() {
    auto text = sys::env_var("VYN_TEST_RESIZE_WINDOW_MS");
    if (!text || text->empty()) return std::chrono::milliseconds{0};
    std::string_view sv = *text;
    // from_chars accepts no plus sign, so one is taken off first: "+250" gives 250, while "+",
    // "-5" and "250ms" all give zero.
    if (sv.front() == '+') sv.remove_prefix(1);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), ms);
    if (sv.empty() || ec != std::errc() || end != sv.data() + sv.size()) return std::chrono::milliseconds{0};
    // A valve for tests: an hour is more than any test asks for.
    constexpr std::uint64_t ceiling = 3'600'000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, ceiling)));
}

void test_resize_window_sleep(const WaitClock& clock) {
    if (auto window = test_resize_window(); window.count() > 0) clock.sleep(window);
}

}  // namespace vyn::broker
