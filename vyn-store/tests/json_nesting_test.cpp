// The nesting guard that runs before stored JSON is parsed.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "vyn/store/json_nesting.hpp"

namespace vyn::store {
namespace {

// Opens and closes depth arrays, so nest(2) is [[]] and the deepest point is exactly depth.
std::string nest(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Rows pair a text at the limit with one a level past it: an object around nest(63) is 64 deep and
// passes, around nest(64) it is 65 and fails. In the raw strings an escaped quote keeps its string
// open, so the four brackets after it do not count, while the escaped backslash lets its string
// close, so [1] after it does: depth 2, and 3 with [[1]].
TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {nest(64), 64, true},
        {nest(65), 64, false},
        {"{\"a\":" + nest(63) + "}", 64, true},
        {"{\"a\":" + nest(64) + "}", 64, false},
        {"\"" + std::string(200, '[') + "\"", 1, true},
        {R"(["\"[[[[", "\\", [1]])", 2, true},
        {R"(["\"[[[[", "\\", [[1]]])", 2, false},
        {"]]]]]]" + nest(2), 2, true},  // stray closers buy no depth
        {"", 0, true},
        {"[]", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within);
    }
}

// Over random documents the guard agrees with the depth of the parsed value.
TEST(JsonNesting, AgreesWithTheParsedDepth) {
    std::mt19937 rng(11);
    // A scalar is 0, [] is 1 and [[1]] is 2. The lambda takes itself as an argument because it
    // cannot name itself.
    auto depth_of = [](const nlohmann::json& j, auto& self) -> std::size_t {
        if (!j.is_structured()) return 0;
        std::size_t inner = 0;
        for (const auto& item : j)
            inner = std::max(inner, self(item, self));
        return inner + 1;
    };
    auto build = [&](int depth, auto& self) -> nlohmann::json {
        if (depth == 0 || rng() % 4 == 0) {
            const char* strings[] = {"[", "]", "{\"", "\\\"[", "}"};
            return rng() % 2 ? nlohmann::json(strings[rng() % 5]) : nlohmann::json(rng() % 100);
        }
        if (rng() % 2) {
            nlohmann::json a = nlohmann::json::array();
            for (unsigned i = rng() % 3 + 1; i > 0; --i)
                a.push_back(self(depth - 1, self));
            return a;
        }
        nlohmann::json o = nlohmann::json::object();
        for (unsigned i = rng() % 3 + 1; i > 0; --i)
            o[std::string(1, static_cast<char>('a' + i)) + "[{"] = self(depth - 1, self);
        return o;
    };
    for (int i = 0; i < 300; ++i) {
        auto doc = build(static_cast<int>(rng() % 12), build);
        auto text = doc.dump();
        std::size_t depth = depth_of(doc, depth_of);
        SCOPED_TRACE(text);
        EXPECT_TRUE(json_nesting_within(text, depth));
        // A bare scalar has depth 0, and depth - 1 would wrap around to the largest size_t.
        if (depth > 0) {
            EXPECT_FALSE(json_nesting_within(text, depth - 1));
        }
    }
}

}  // namespace
}  // namespace vyn::store
