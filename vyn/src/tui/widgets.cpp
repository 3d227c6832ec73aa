#include "vyn/cli/tui/widgets.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::tui {

namespace {

// One character of a line with the style it is drawn in.
struct StyledChar {
    std::string symbol;  // the character with any zero-width marks after it
    Style style;
    int width = 1;
    bool space = false;
};

std::vector<StyledChar> line_chars(const Line& line) {
    std::vector<StyledChar> out;
    for (const Span& span : line.spans) {
        const Style style = line.style.patch(span.style);
        for (std::size_t pos = 0; pos < span.text.size();) {
            const auto decoded = proto::utf8_decode_at(span.text, pos);
            const std::string_view piece(span.text.data() + pos, decoded.len);
            pos += decoded.len;
            const int width = char_width(decoded.ch);
            if (width == 0 && !out.empty()) {
                out.back().symbol += piece;
                continue;
            }
            out.push_back(StyledChar{std::string(piece), style, width == 0 ? 1 : width, decoded.ch == U' '});
        }
    }
    return out;
}

// Breaks one line's characters into rows of at most `width` cells.
std::vector<std::vector<StyledChar>> wrap_chars(std::vector<StyledChar> chars, std::uint16_t width) {
    std::vector<std::vector<StyledChar>> rows;
    std::size_t start = 0;
    const std::size_t n = chars.size();
    if (n == 0) {
        rows.emplace_back();
        return rows;
    }
    bool first = true;
    while (start < n) {
        if (!first)
            while (start < n && chars[start].space)
                ++start;  // a continuation starts at a word
        if (start >= n) break;
        first = false;
        std::size_t used = 0, end = start;
        std::optional<std::size_t> last_space;
        while (end < n && used + static_cast<std::size_t>(chars[end].width) <= width) {
            if (chars[end].space) last_space = end;
            used += static_cast<std::size_t>(chars[end].width);
            ++end;
        }
        if (end < n && last_space && *last_space > start) {
            // Break at the last space: the space itself goes with the break.
            rows.emplace_back(chars.begin() + static_cast<std::ptrdiff_t>(start),
                              chars.begin() + static_cast<std::ptrdiff_t>(*last_space));
            start = *last_space + 1;
        } else {
            if (end == start) ++end;  // a character wider than the area
            rows.emplace_back(chars.begin() + static_cast<std::ptrdiff_t>(start),
                              chars.begin() + static_cast<std::ptrdiff_t>(end));
            start = end;
        }
    }
    return rows;
}

void draw_chars(const std::vector<StyledChar>& chars, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                Buffer& buf) {
    std::uint32_t col = x;
    const std::uint32_t end = std::uint32_t{x} + width;
    for (const StyledChar& c : chars) {
        if (col + static_cast<std::uint32_t>(c.width) > end) break;
        col = buf.set_string(static_cast<std::uint16_t>(col), y, c.symbol, c.style,
                             static_cast<std::uint16_t>(end - col));
    }
}

}  // namespace

Line plain_line(std::string text, Style style) {
    Line line;
    line.spans.push_back(Span{std::move(text), style});
    return line;
}

std::size_t line_width(const Line& line) {
    std::size_t total = 0;
    for (const Span& span : line.spans)
        total += text_width(span.text);
    return total;
}

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
    const std::uint32_t total = direction == Direction::Vertical ? area.height : area.width;
    std::vector<std::uint32_t> sizes(constraints.size(), 0);
    std::uint32_t left = total;
    std::uint32_t min_count = 0, min_sum = 0;
    for (const Constraint& c : constraints)
        if (c.kind == Constraint::Kind::Min) {
            ++min_count;
            min_sum += c.value;
        }
    // Fixed shares first, leaving room for the minimums while there is any.
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const Constraint& c = constraints[i];
        if (c.kind == Constraint::Kind::Min) continue;
        std::uint32_t want = c.kind == Constraint::Kind::Length ? c.value : total * c.value / 100;
        const std::uint32_t room = left > min_sum ? left - min_sum : 0;
        want = std::min(want, room);
        sizes[i] = want;
        left -= want;
    }
    if (min_count > 0) {
        const std::uint32_t share = left / min_count;
        std::uint32_t extra = left % min_count;
        for (std::size_t i = 0; i < constraints.size(); ++i) {
            if (constraints[i].kind != Constraint::Kind::Min) continue;
            sizes[i] = share + (extra > 0 ? 1 : 0);
            if (extra > 0) --extra;
        }
    } else if (!sizes.empty()) {
        sizes.back() += left;
    }
    std::vector<Rect> out;
    out.reserve(sizes.size());
    std::uint32_t at = direction == Direction::Vertical ? area.y : area.x;
    for (std::uint32_t size : sizes) {
        Rect r = area;
        if (direction == Direction::Vertical) {
            r.y = static_cast<std::uint16_t>(at);
            r.height = static_cast<std::uint16_t>(size);
        } else {
            r.x = static_cast<std::uint16_t>(at);
            r.width = static_cast<std::uint16_t>(size);
        }
        out.push_back(r);
        at += size;
    }
    return out;
}

void render_line(const Line& line, std::uint16_t x, std::uint16_t y, std::uint16_t width, Buffer& buf) {
    draw_chars(line_chars(line), x, y, width, buf);
}

Rect render_block(std::string_view title, Rect area, Buffer& buf) {
    if (area.empty()) return Rect{area.x, area.y, 0, 0};
    const std::uint16_t right = static_cast<std::uint16_t>(area.x + area.width - 1);
    const std::uint16_t bottom = static_cast<std::uint16_t>(area.y + area.height - 1);
    for (std::uint16_t x = area.x; x <= right; ++x) {
        buf.set_string(x, area.y, "\u2500", {}, 1);
        buf.set_string(x, bottom, "\u2500", {}, 1);
    }
    for (std::uint16_t y = area.y; y <= bottom; ++y) {
        buf.set_string(area.x, y, "\u2502", {}, 1);
        buf.set_string(right, y, "\u2502", {}, 1);
    }
    buf.set_string(area.x, area.y, "\u250c", {}, 1);
    buf.set_string(right, area.y, "\u2510", {}, 1);
    buf.set_string(area.x, bottom, "\u2514", {}, 1);
    buf.set_string(right, bottom, "\u2518", {}, 1);
    if (area.width > 2 && !title.empty())
        buf.set_string(static_cast<std::uint16_t>(area.x + 1), area.y, title, {},
                       static_cast<std::uint16_t>(area.width - 2));
    return area.inner();
}

void render_list(std::span<const Line> entries, std::optional<std::size_t> selected, Rect area, Buffer& buf) {
    if (area.empty()) return;
    std::size_t offset = 0;
    if (selected && *selected >= area.height) offset = *selected - area.height + 1;
    for (std::size_t row = 0; row < area.height && offset + row < entries.size(); ++row)
        render_line(entries[offset + row], area.x, static_cast<std::uint16_t>(area.y + row), area.width, buf);
}

void render_paragraph(std::span<const Line> lines, bool wrap, Rect area, Buffer& buf) {
    if (area.empty()) return;
    std::uint32_t y = area.y;
    const std::uint32_t bottom = std::uint32_t{area.y} + area.height;
    for (const Line& line : lines) {
        if (y >= bottom) return;
        if (!wrap) {
            render_line(line, area.x, static_cast<std::uint16_t>(y++), area.width, buf);
            continue;
        }
        for (const auto& row : wrap_chars(line_chars(line), area.width)) {
            if (y >= bottom) return;
            draw_chars(row, area.x, static_cast<std::uint16_t>(y++), area.width, buf);
        }
    }
}

}  // namespace vyn::cli::tui
