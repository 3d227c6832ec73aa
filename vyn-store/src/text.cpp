#include "text.hpp"

#include "vyn/proto/decimal.hpp"

namespace vyn::store::text {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return proto::decimal_u64(s);
}

}  // namespace vyn::store::text
