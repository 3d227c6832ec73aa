#include "vyn/proto/env_tunable.hpp"

#include <charconv>
#include <string_view>

#include "vyn/sys/env.hpp"

namespace vyn::proto {

std::optional<std::uint64_t> env_unsigned(const char* name) {
    auto text = sys::env_var(name);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [stop, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

bool env_present(const char* name) {
    return sys::env_var(name).has_value();
}

}  // namespace vyn::proto
