#include "vyn/broker/session/line_shot.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vyn::broker {

namespace {

// The characters of every row, the cursor's place and whether it shows:
// two screens with one print show the person the same line.
std::uint64_t screen_print(const term::Screen& screen) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto mix = [&](std::string_view bytes) {
        for (const char c : bytes) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
    };
    for (std::uint16_t row = 0; row < screen.rows(); ++row) {
        mix(screen.row_text(row));
        mix("\n");
    }
    const term::CursorPos at = screen.cursor();
    const char tail[] = {static_cast<char>(at.row >> 8), static_cast<char>(at.row), static_cast<char>(at.col >> 8),
                         static_cast<char>(at.col), screen.cursor_visible() ? '1' : '0',
                         screen.alt_screen() ? '1' : '0'};
    mix(std::string_view(tail, sizeof tail));
    return hash;
}

// The prompt the cursor stands right after, shown, when nothing follows it
// on the screen: how a line editor at its prompt draws an empty line.
std::optional<LineShots::Prompt> prompt_at_cursor(const term::Screen& screen) {
    if (!screen.cursor_visible()) return std::nullopt;
    const term::CursorPos at = screen.cursor();
    if (at.row >= screen.rows() || screen.row_cells(at.row) > at.col) return std::nullopt;
    for (std::uint16_t row = at.row + 1; row < screen.rows(); ++row)
        if (screen.row_cells(row) != 0) return std::nullopt;
    std::string text = screen.row_text(at.row);
    if (text.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    return LineShots::Prompt{std::move(text), at.col};
}

}  // namespace

void line_shot_take(LineShots& shots, const term::Screen& screen) {
    const std::uint64_t asked = shots.asked.exchange(0, std::memory_order_acq_rel);
    if (asked == 0) return;
    shots.taken = asked >> 1;
    shots.print = screen_print(screen);
    if ((asked & 1) == 0) return;
    auto prompt = prompt_at_cursor(screen);
    if (!prompt) return;
    std::erase(shots.prompts, *prompt);
    shots.prompts.insert(shots.prompts.begin(), std::move(*prompt));
    if (shots.prompts.size() > line_prompts_kept) shots.prompts.resize(line_prompts_kept);
}

void line_shot_sight(LineShots& shots, const term::Screen& screen, std::uint64_t shot, LineSight& sight) {
    // Asked and not yet taken: nothing was drawn since the key, so the screen
    // is still as it was then.
    line_shot_take(shots, screen);
    sight.as_at_shot = shot != 0 && shots.taken == shot && screen_print(screen) == shots.print;
    const auto prompt = prompt_at_cursor(screen);
    sight.at_empty_prompt = prompt && std::ranges::find(shots.prompts, *prompt) != shots.prompts.end();
}

}  // namespace vyn::broker
