/*
 * Finds backtick code in a text and parses two kinds of marker, "@<" with "@>" and ";;", which
 * count only outside that code. Fenced blocks are found first, inline spans are then looked for
 * outside them, and the merged, sorted ranges decide whether a marker hit is kept. All positions
 * are byte offsets, so a set of ranges is valid only for the text it was computed from.
 */
#include "vyn/proto/short_forms.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

std::size_t leading_backticks(std::string_view line) {
    // Leading white space is skipped first: an indented fence is a fence.
    std::size_t i = 0;
    while (i < line.size()) {
        const Utf8Char c = utf8_decode_at(line, i);
        if (!c.valid || !is_unicode_white_space(c.ch)) break;
        i += c.len;
    }
    std::size_t n = 0;
    while (i + n < line.size() && line[i + n] == '`')
        ++n;
    return n;
}

std::size_t run_length(std::string_view text, std::size_t pos, char c) {
    std::size_t n = 0;
    while (pos + n < text.size() && text[pos + n] == c)
        ++n;
    return n;
}

}  // namespace

// A fence closes at the first line that starts with at least as many backticks as opened it, so a
// block opened with four can hold a line of three. What follows the backticks is not looked at, so
// a line "```cpp" also closes a block opened with three.
std::vector<CodeRange> fenced_code_ranges(std::string_view text) {
    std::vector<CodeRange> ranges;
    std::optional<std::size_t> fence_start;
    std::size_t fence_count = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t nl = text.find('\n', offset);
        // The range takes in the newline, so a fenced range covers whole lines and the next offset
        // is a line start.
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::size_t count = leading_backticks(text.substr(offset, line_end - offset));
        if (fence_start) {
            if (count >= fence_count) {
                ranges.push_back({*fence_start, line_end});
                fence_start.reset();
            }
        } else if (count >= 3) {
            fence_start = offset;
            fence_count = count;
        }
        offset = line_end;
    }
    // A fence that is never closed makes the rest of the text code.
    if (fence_start) ranges.push_back({*fence_start, text.size()});
    return ranges;
}

// A span closes at the next run of exactly the same length on the same line. In "``a`b``" the
// opening run is 2, the single backtick at 3 is passed over, and the run at 5 closes the range {0,
// 7}.
std::vector<CodeRange> inline_code_ranges(std::string_view text, const std::vector<CodeRange>& fenced) {
    std::vector<CodeRange> ranges;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '`' || in_ranges(fenced, i)) {
            ++i;
            continue;
        }
        const std::size_t n = run_length(text, i, '`');
        const std::size_t after_open = i + n;
        std::optional<std::size_t> close_end;
        // Stopping at the newline also keeps a span out of fenced blocks, because those begin at
        // line starts.
        for (std::size_t k = after_open; k < text.size() && text[k] != '\n';) {
            if (text[k] != '`') {
                ++k;
                continue;
            }
            const std::size_t m = run_length(text, k, '`');
            if (m == n) {
                close_end = k + m;
                break;
            }
            k += m;
        }
        if (close_end) {
            ranges.push_back({i, *close_end});
            i = *close_end;
        } else {
            // Skips the whole unmatched run, so its tail is not tried as a shorter opener: in
            // "``a`" the backtick at 1 must not pair with the one at 3.
            i = after_open;
        }
    }
    return ranges;
}

std::vector<CodeRange> code_ranges(std::string_view text) {
    std::vector<CodeRange> ranges = fenced_code_ranges(text);
    std::vector<CodeRange> inl = inline_code_ranges(text, ranges);
    ranges.insert(ranges.end(), inl.begin(), inl.end());
    // Inline ranges were appended after all fenced ones, and the binary search in in_ranges needs
    // them ordered by start.
    std::ranges::sort(ranges, [](const CodeRange& a, const CodeRange& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return ranges;
}

// The ranges must be sorted by start and must not overlap; end is exclusive.
bool in_ranges(const std::vector<CodeRange>& ranges, std::size_t pos) {
    // The last range starting at or before pos is the only one that can hold it.
    auto it = std::ranges::upper_bound(ranges, pos, {}, &CodeRange::start);
    if (it == ranges.begin()) return false;
    --it;
    return pos < it->end;
}

// Only the first byte of a hit is checked against the ranges. A hit inside code is stepped over
// whole and the search goes on behind it.
std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& ranges) {
    while (from <= text.size()) {
        const std::size_t hit = text.find(marker, from);
        if (hit == std::string_view::npos) return std::nullopt;
        if (!in_ranges(ranges, hit)) return hit;
        from = hit + marker.size();
    }
    return std::nullopt;
}

// The first blank ends the target list, even right after a comma: "@<a,b hi@>" has targets a and b
// with body "hi", but "@<a, b hi@>" has the single target a with body "b hi".
std::vector<DispatchDirective> parse_dispatch_directives(std::string_view text) {
    const std::vector<CodeRange> ranges = code_ranges(text);
    std::vector<DispatchDirective> out;
    std::size_t pos = 0;
    while (true) {
        const auto open = find_outside_code(text, "@<", pos, ranges);
        if (!open) break;
        const auto close = find_outside_code(text, "@>", *open + 2, ranges);
        if (!close) break;  // an unclosed directive ends the scan
        const std::string_view inner = text.substr(*open + 2, *close - *open - 2);
        std::string_view target_list = inner, body;
        if (const std::size_t blank = inner.find(' '); blank != std::string_view::npos) {
            target_list = inner.substr(0, blank);
            body = inner.substr(blank + 1);
        }
        DispatchDirective d;
        // An empty piece between commas adds no target. The last piece sets start to size + 1,
        // which ends the loop.
        for (std::size_t start = 0; start <= target_list.size();) {
            std::size_t comma = target_list.find(',', start);
            if (comma == std::string_view::npos) comma = target_list.size();
            const std::string_view t = trim_unicode_white_space(target_list.substr(start, comma - start));
            if (!t.empty()) d.targets.emplace_back(t);
            start = comma + 1;
        }
        // A directive without a target or with a blank body is dropped, yet the scan still
        // continues behind its "@>".
        if (!d.targets.empty() && !is_blank(body)) {
            d.body = std::string(body);
            out.push_back(std::move(d));
        }
        pos = *close + 2;
    }
    return out;
}

// Markers pair up in order, first with second, third with fourth. In ";;a;;b;;c" they stand at 0,
// 3 and 6, which gives "a" as a closed span and "c" as an open one, while "b" lies between spans.
std::vector<SealSpan> parse_seal_spans(std::string_view text) {
    const std::vector<CodeRange> ranges = code_ranges(text);
    std::vector<std::size_t> markers;
    for (std::size_t pos = 0;;) {
        const auto hit = find_outside_code(text, ";;", pos, ranges);
        if (!hit) break;
        markers.push_back(*hit);
        pos = *hit + 2;
    }
    std::vector<SealSpan> spans;
    const auto add = [&](std::string_view s, bool open) {
        if (!is_blank(s)) spans.push_back({std::string(s), open});
    };
    std::size_t i = 0;
    for (; i + 1 < markers.size(); i += 2)
        add(text.substr(markers[i] + 2, markers[i + 1] - markers[i] - 2), false);
    // With an odd number of markers the last one has no partner, so its span runs to the end of
    // the text and is marked open.
    if (i < markers.size()) add(text.substr(markers[i] + 2), true);
    return spans;
}

}  // namespace vyn::proto
