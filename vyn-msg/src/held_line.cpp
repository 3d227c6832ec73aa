/*
 * Builds the sentence that says why a message still waits at an endpoint's prompt, with how long
 * it has waited and the keys that free the prompt.
 */
#include "vyn/msg/held_line.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vyn::msg {

namespace {

std::string age_text(std::int64_t ms) {
    // A negative age, as after a clock set back, counts as 0s. Units are cut, not rounded: 3725000
    // ms is 3725 s, printed as "1h 2m", and hours never turn into days.
    const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
    return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

}  // namespace

std::string held_by_line_text(std::string_view endpoint, std::int64_t since_ms, std::int64_t now_ms,
                              bool left_by_lane) {
    if (left_by_lane)
        return fmt::format("an earlier message typed in part is left at its prompt and holds it (for {}): it is "
                           "typed once the program drops that line — `vyn rc {}`, then Ctrl-C to drop it without "
                           "entering it",
                           age_text(now_ms - since_ms), endpoint);
    return fmt::format("a person's line at its prompt holds it (for {}): it is typed once that line is entered or "
                       "cleared — `vyn rc {}`, then Enter, or Ctrl-U to clear it",
                       age_text(now_ms - since_ms), endpoint);
}

}  // namespace vyn::msg
