#include "vyn/proto/decimal.hpp"

#include <charconv>

namespace vyn::proto {

std::optional<std::uint64_t> decimal_u64(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign and no blank for an unsigned type: digits only.
    auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace vyn::proto
