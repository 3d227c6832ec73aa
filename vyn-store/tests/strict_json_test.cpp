#include "vyn/store/strict_json.hpp"

#include <gtest/gtest.h>

namespace vyn::store {
namespace {

using Kind = StrictJsonError::Kind;

TEST(StrictJson, ReadsDocumentsLikeThePlainParser) {
    for (const char* text : {R"({"a":1,"b":[true,null,"x",{"c":-2.5}],"d":{}})", "  [1, 2, 3] \n", "\"s\"",
                             "0", R"({"a":{"k":1},"b":{"k":2}})", R"([{"k":1},{"k":2}])"}) {
        auto got = parse_strict_json(text);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
        EXPECT_EQ(*got, nlohmann::json::parse(text)) << text;
    }
}

TEST(StrictJson, OrderedDocumentsKeepKeyOrder) {
    auto got = parse_strict_json<nlohmann::ordered_json>(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
}

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
        const char* where;
    } cases[] = {
        {R"({"a":1,"a":1})", "a", ""},
        {R"({"a":1,"b":{"x":null,"x":2}})", "x", "/b"},
        {R"({"list":[{"id":"p"},{"id":"q","id":"r"}]})", "id", "/list/1"},
        {R"([[{"k~/":1,"in":{"k":1,"k":2}}]])", "k", "/0/0/in"},
        {R"({"a/b":{"c":[],"c":[]}})", "c", "/a~1b"},
    };
    for (const auto& c : cases) {
        auto got = parse_strict_json<nlohmann::ordered_json>(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().kind, Kind::DuplicateKey) << c.text;
        EXPECT_EQ(got.error().detail, c.key) << c.text;
        EXPECT_EQ(got.error().where, c.where) << c.text;
    }
    EXPECT_EQ(parse_strict_json(R"({"a":1,"a":2})").error().text(), "duplicate key \"a\" in /");
}

TEST(StrictJson, SyntaxErrorsCarryTheParserMessage) {
    for (const char* text :
         {"", "{", R"({"a":1} x)", "{\"a\":1,}", "[1 2]", "nul", "\"\xff\"", "{'a':1}", "// c\n{}"}) {
        auto got = parse_strict_json(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().kind, Kind::Syntax) << text;
        EXPECT_TRUE(got.error().text().starts_with("parse error")) << got.error().text();
    }
}

// The reader builds iteratively and refuses a document nested past the bound:
// a hostile document can neither exhaust the stack while it is read nor later,
// when the codec or the serialiser walks it.
TEST(StrictJson, DeepNestingIsRefusedWithoutOverflowingTheStack) {
    for (int depth : {65, 100000}) {
        std::string text(depth, '[');
        text.append(depth, ']');
        auto got = parse_strict_json(text);
        ASSERT_FALSE(got.has_value()) << depth;
        EXPECT_EQ(got.error().kind, Kind::TooDeep);
        EXPECT_EQ(got.error().text(), "JSON nested deeper than 64 levels");
    }
    std::string at_bound(64, '[');
    at_bound.append(64, ']');
    EXPECT_TRUE(parse_strict_json(at_bound).has_value());
    EXPECT_FALSE(parse_json_strict(R"({"a":)" + std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace vyn::store
