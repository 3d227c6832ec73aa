// The time-to-live form against each refusal it names, at the edges of its
// count and its product.
#include <gtest/gtest.h>

#include <string>

#include "vyn/proto/ttl_text.hpp"

namespace vyn::proto {
namespace {

TEST(TtlText, ReadsACountAndOneUnitAndRefusesTheRest) {
    const struct {
        std::string_view in;
        std::expected<std::uint64_t, std::string> want;
    } cases[] = {
        {" 15m ", 900'000},
        {"2h", 7'200'000},
        {"1d", 86'400'000},
        {"1s", 1'000},
        {"0s", std::unexpected("ttl out of range: 0s")},
        {"10", std::unexpected("ttl needs a unit (s, m, h, d): 10")},
        {"", std::unexpected("ttl needs a unit (s, m, h, d): ")},
        {"m", std::unexpected("ttl must start with a count: m")},
        {"-5s", std::unexpected("ttl must start with a count: -5s")},
        {"+5s", std::unexpected("ttl must start with a count: +5s")},
        {"5 m", std::unexpected("unknown ttl unit \" m\" (want s, m, h, d)")},
        {"5S", std::unexpected("unknown ttl unit \"S\" (want s, m, h, d)")},
        {"5ms", std::unexpected("unknown ttl unit \"ms\" (want s, m, h, d)")},
        {"10min", std::unexpected("unknown ttl unit \"min\" (want s, m, h, d)")},
        {"5\t\"x", std::unexpected("unknown ttl unit \"\\t\\\"x\" (want s, m, h, d)")},
        {"99999999999999999999s", std::unexpected("ttl must start with a count: 99999999999999999999s")},
        {"18446744073709551615d", std::unexpected("ttl out of range: 18446744073709551615d")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ttl_text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyn::proto
