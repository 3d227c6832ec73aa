#pragma once
// How the views say that mail for a hosted endpoint waits for a person's line
// at its prompt (the broker's mark, vyn/store/line_hold.hpp): what holds it,
// what frees it, and for how long it has waited.
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::msg {

// "a person's line at its prompt holds it (for 3m 20s): it is typed once that
// line is entered or cleared — `vyn rc <id>`, then Enter, or Ctrl-U to clear it"
// What an earlier message typed in part left there holds it instead ("part of
// an earlier message is left at its prompt … — `vyn rc <id>`, then Ctrl-C").
std::string held_by_line_text(std::string_view endpoint, std::int64_t since_ms, std::int64_t now_ms,
                              bool left_by_lane = false);

}  // namespace vyn::msg
