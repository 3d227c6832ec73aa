#include "vyn/proto/event_chunk.hpp"

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

// Fixed characters of a chunk's frame besides the id, the digits and the
// attribute text: 39 for a later chunk, one more (the blank) for the first.
// With the 8-character id and up to 8 digits that makes these reserves.
constexpr std::size_t later_reserve = 55;
constexpr std::size_t first_reserve = 56;
constexpr std::size_t min_budget = 32;

std::size_t minus_or_zero(std::size_t a, std::size_t b) {
    return a > b ? a - b : 0;
}

// Where a slice starting at `start` may end when it may take `budget` bytes.
std::size_t cut_point(std::string_view body, std::size_t start, std::size_t budget) {
    if (body.size() - start <= budget) return body.size();
    const std::size_t nominal = start + budget;
    std::size_t cut = nominal;
    while (cut > start && !is_char_boundary(body, cut))
        --cut;
    if (cut > start) return cut;
    // The budget is smaller than one character: take the whole character.
    cut = nominal;
    while (!is_char_boundary(body, cut))
        ++cut;
    return cut;
}

}  // namespace

std::optional<EventSplit> split_event_for_chunking(std::string_view text) {
    if (!text.starts_with('<')) return std::nullopt;
    const std::size_t gt = text.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view open = text.substr(1, gt - 1);
    std::string_view name = open, attrs;
    if (const std::size_t blank = open.find(' '); blank != std::string_view::npos) {
        name = open.substr(0, blank);
        attrs = trim_unicode_white_space(open.substr(blank + 1));
    }
    if (name != "EVENT") return std::nullopt;
    std::string_view rest = text.substr(gt + 1);
    constexpr std::string_view close = "</EVENT>";
    if (!rest.ends_with(close)) return std::nullopt;
    rest.remove_suffix(close.size());
    return EventSplit{name, attrs, rest};
}

std::vector<std::string> chunk_event(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return {std::string(text)};
    return chunk_event(text, limit, new_chunk_id());
}

std::vector<std::string> chunk_event(std::string_view text, std::size_t limit, std::string_view chunk_id) {
    std::vector<std::string> whole{std::string(text)};
    if (text.size() <= limit) return whole;
    const auto split = split_event_for_chunking(text);
    if (!split) return whole;

    const std::size_t later_budget = minus_or_zero(limit, later_reserve);
    const std::size_t first_budget = minus_or_zero(limit, split->attrs.size() + first_reserve);
    if (later_budget < min_budget || first_budget < min_budget) return whole;

    std::vector<std::string_view> slices;
    for (std::size_t pos = 0; pos < split->body.size();) {
        const std::size_t end = cut_point(split->body, pos, slices.empty() ? first_budget : later_budget);
        slices.push_back(split->body.substr(pos, end - pos));
        pos = end;
    }
    if (slices.empty()) return whole;  // only blanks inside the tag made it long

    std::vector<std::string> chunks;
    chunks.reserve(slices.size());
    const std::size_t total = slices.size();
    for (std::size_t i = 0; i < total; ++i) {
        std::string chunk = fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\"", i + 1, total, chunk_id);
        if (i == 0 && !split->attrs.empty()) {
            chunk += ' ';
            chunk += split->attrs;
        }
        chunk += '>';
        chunk += slices[i];
        chunk += "</EVENT-PART>";
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::string chunk_id_from_nanos(std::uint64_t nanos) {
    const std::uint64_t mixed = nanos * 0x9E3779B97F4A7C15ULL;
    return fmt::format("{:08x}", static_cast<std::uint32_t>(mixed));
}

std::string new_chunk_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return chunk_id_from_nanos(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

}  // namespace vyn::proto
