/*
 * Reads dotted version numbers and compares them in two ways. version_reaches is strict and needs
 * both texts to parse, while version_at_least counts an unreadable part as 0 and compares any
 * number of parts.
 */
#include "vyn/proto/version.hpp"

#include <algorithm>
#include <vector>

#include "vyn/proto/decimal.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

std::string_view without_leading_v(std::string_view text) {
    // Removes every leading "v", not just the first.
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

// Every dot-separated part, each trimmed and read as a number, 0 where it is none.
std::vector<std::uint64_t> lenient_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    text = without_leading_v(trim_unicode_white_space(text));
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part =
            trim_unicode_white_space(text.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        parts.push_back(decimal_u64(part).value_or(0));
        if (dot == std::string_view::npos) return parts;
        pos = dot + 1;
    }
}

}  // namespace

// Missing parts stay 0, so "v1.2" gives {1, 2, 0}. Whatever follows a third dot is ignored, while
// an unreadable part among the first three refuses the text.
std::optional<VersionTriple> parse_version(std::string_view text) {
    text = without_leading_v(text);
    VersionTriple out{0, 0, 0};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t dot = text.find('.');
        const auto value = decimal_u64(text.substr(0, dot));
        if (!value) return std::nullopt;
        out[i] = *value;
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
    return out;
}

// A false result can also mean that one of the texts did not parse.
bool version_reaches(std::string_view running, std::string_view wanted) {
    const auto r = parse_version(running);
    const auto w = parse_version(wanted);
    return r && w && *r >= *w;
}

// Parts compare as numbers, so "1.10" is at least "1.9". The shorter version is filled with zeros,
// which makes "1.2" and "1.2.0" equal, and equal versions give true.
bool version_at_least(std::string_view a, std::string_view b) {
    const auto x = lenient_parts(a);
    const auto y = lenient_parts(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::uint64_t p = i < x.size() ? x[i] : 0;
        const std::uint64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return true;
}

}  // namespace vyn::proto
