#include "vyn/cli/core/value_parsers.hpp"

#include <charconv>
#include <cstddef>
#include <limits>

namespace vyn::cli {

ValueParser unsigned_value(std::uint64_t max) {
    return [max](std::string_view text) -> std::expected<std::string, std::string> {
        std::string_view digits = text;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
        if (digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::unexpected("invalid digit found in string");
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc{} || end != digits.data() + digits.size() || n > max)
            return std::unexpected("number too large to fit in target type");
        return std::to_string(n);
    };
}

ValueParser u64_value() {
    return unsigned_value(std::numeric_limits<std::uint64_t>::max());
}

ValueParser u32_value() {
    return unsigned_value(std::numeric_limits<std::uint32_t>::max());
}

ValueParser count_value() {
    return unsigned_value(std::numeric_limits<std::size_t>::max());
}

}  // namespace vyn::cli
