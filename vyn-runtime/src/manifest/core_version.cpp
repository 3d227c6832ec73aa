#include "vyn/runtime/manifest/core_version.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "vyn/proto/utf8.hpp"

namespace vyn::runtime::manifest {

namespace {

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part = proto::trim_unicode_white_space(
            text.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        parts.push_back(ec == std::errc{} && end == part.data() + part.size() ? n : 0);
        if (dot == std::string_view::npos) return parts;
        pos = dot + 1;
    }
}

}  // namespace

bool version_at_least(std::string_view a, std::string_view b) {
    const auto x = version_parts(a);
    const auto y = version_parts(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::uint64_t p = i < x.size() ? x[i] : 0;
        const std::uint64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return true;
}

}  // namespace vyn::runtime::manifest
