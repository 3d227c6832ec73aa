#pragma once
// Short forms: two markers an agent may write in its own turn output.
//
//   @<reviewer,builder please review@>   a dispatch directive: send the body to each target
//   ;;text to seal;;                      a seal span (a last unpaired ";;" runs to the end)
//
// Both are recognised only outside code: inside a fenced block or an inline
// code span the markers are plain text. Offsets are bytes into UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::proto {

// A half-open byte range [start, end) of code.
struct CodeRange {
    std::size_t start = 0, end = 0;
    bool operator==(const CodeRange&) const = default;
};

struct DispatchDirective {
    std::vector<std::string> targets;  // trimmed, never empty
    std::string body;                  // as written, never blank
    bool operator==(const DispatchDirective&) const = default;
};

struct SealSpan {
    std::string text;   // between the markers, untrimmed, never blank
    bool open = false;  // started by an unpaired ";;", runs to the end of the output
    bool operator==(const SealSpan&) const = default;
};

std::vector<CodeRange> fenced_code_ranges(std::string_view text);
std::vector<CodeRange> inline_code_ranges(std::string_view text, const std::vector<CodeRange>& fenced);
// Fenced and inline ranges, sorted by start then end (they never overlap).
std::vector<CodeRange> code_ranges(std::string_view text);

// Whether `pos` lies in one of `ranges`, which are sorted and do not overlap
// (as the functions above produce them).
bool in_ranges(const std::vector<CodeRange>& ranges, std::size_t pos);

// The first occurrence of `marker` at or after `from` that starts outside
// every code range.
std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& ranges);

std::vector<DispatchDirective> parse_dispatch_directives(std::string_view text);
std::vector<SealSpan> parse_seal_spans(std::string_view text);

}  // namespace vyn::proto
