/*
 * Pins how a family of JSON readers treats repeated keys, bad syntax, deep nesting and number
 * forms, by feeding them literal documents and checking the value read or the error. The base
 * reader refuses a repeated key; the variants either allow it at named pointers, forbid it for
 * listed keys of a record, or list the repeats beside the value. The stored-document and peer-line
 * readers are also checked for byte-order marks, and the peer-line ones for what their errors
 * reveal. The tests share no state, so they can run in any order.
 */
#include "vyn/store/strict_json.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"

namespace vyn::store::strict_json_test {
namespace {

using Kind = StrictJsonError::Kind;

// The plain nlohmann parser is the reference here. The last two documents use "k" in two sibling
// objects, which is no repeat: seen keys have to be tracked per object, not per document.
TEST(StrictJson, ReadsDocumentsLikeThePlainParser) {
    for (const char* text : {R"({"a":1,"b":[true,null,"x",{"c":-2.5}],"d":{}})", "  [1, 2, 3] \n", "\"s\"",
                             "0", R"({"a":{"k":1},"b":{"k":2}})", R"([{"k":1},{"k":2}])"}) {
        auto got = parse_strict_json(text);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
        EXPECT_EQ(*got, nlohmann::json::parse(text)) << text;
    }
}

TEST(StrictJson, OrderedDocumentsKeepKeyOrder) {
    // The keys are out of alphabetical order at each object level. The default nlohmann::json
    // would sort them and dump "a" before "z", so this passes only if the reader builds the
    // ordered type directly.
    auto got = parse_strict_json<nlohmann::ordered_json>(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
}

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
        // JSON pointer of the object that holds the repeat, not of the key itself. The root is the
        // empty string, array positions count from 0 (the second element of "list" is /list/1),
        // and a slash inside a key is escaped, so "a/b" becomes /a~1b.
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
    // The pointer of the root is empty, but the message shows it as "/".
    EXPECT_EQ(parse_strict_json(R"({"a":1,"a":2})").error().text(), "duplicate key \"a\" in /");
}

TEST(StrictJson, AMapNamedByItsPointerReadsARepeatedKeyAsItsLaterValue) {
    // Pointers of the objects whose keys may repeat; an object not named here keeps the strict
    // rule.
    constexpr std::string_view maps[] = {"/m"};
    auto got = parse_strict_json<nlohmann::ordered_json>(R"({"m":{"k":1,"j":0,"k":{"v":2}}})", maps);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The later value replaces the earlier one in place: "k" stays ahead of "j" although its
    // second value was read after "j".
    EXPECT_EQ(got->dump(), R"({"m":{"k":{"v":2},"j":0}})");
    // Naming /m frees the keys of that one object. The three texts repeat a key one level below
    // it, in the root that holds it, and in a sibling, and all stay refused.
    for (const char* text :
         {R"({"m":{"k":{"v":1,"v":2}}})", R"({"m":{},"m":{}})", R"({"n":{"k":1,"k":1}})"}) {
        auto refused = parse_strict_json<nlohmann::ordered_json>(text, maps);
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error().kind, Kind::DuplicateKey) << text;
    }
    EXPECT_EQ(parse_stored_json("\xEF\xBB\xBF{}").error().text(), "starts with a byte-order mark");
}

TEST(StrictJson, OnlyAListedKeyOfARecordMayNotRepeat) {
    // Pairs a pointer pattern with the keys that may not repeat in an object matching it. The
    // empty pattern is the root, "#" matches an array index and "*" matches a key of a map.
    const ListedKeys records[] = {
        {"", {"items", "name"}},
        {"/items/#", {"id"}},
        {"/by_name/*", {"id"}},
    };
    struct Case {
        const char* text;
        const char* want;  // the document read, or the error text
    } cases[] = {
        {R"({"name":1,"name":2})", R"(duplicate key "name" in /)"},
        {R"({"items":[{"id":1},{"id":2,"id":3}]})", R"(duplicate key "id" in /items/1)"},
        {R"({"by_name":{"k":{"id":1,"id":2}}})", R"(duplicate key "id" in /by_name/k)"},
        // Keys no record lists, and the keys of maps, keep their later value.
        {R"({"extra":1,"extra":{"id":1,"id":2},"items":[{"x":1,"x":2,"id":0}]})",
         R"({"extra":{"id":2},"items":[{"x":2,"id":0}]})"},
        {R"({"by_name":{"k":{"id":1},"k":{"id":2}}})", R"({"by_name":{"k":{"id":2}}})"},
        {R"({"items":[{"id":{"id":1,"id":2}}]})", R"({"items":[{"id":{"id":2}}]})"},
        // "#" stands for an index only: an object in that place is no record.
        {R"({"items":{"k":{"id":1,"id":2}}})", R"({"items":{"k":{"id":2}}})"},
    };
    for (const auto& c : cases) {
        // A pattern covers the matching object and not what lies below it: in
        // {"items":[{"id":{"id":1,"id":2}}]} the inner object sits at /items/0/id, so its "id" may
        // repeat and reads as 2.
        auto got = parse_stored_json_listed(c.text, records);
        EXPECT_EQ(got ? got->dump() : got.error().text(), c.want) << c.text;
    }
    EXPECT_EQ(parse_stored_json_listed("\xEF\xBB\xBF{}", records).error().text(),
              "starts with a byte-order mark");
}

TEST(StrictJson, SyntaxErrorsCarryTheParserMessage) {
    // Invalid UTF-8 inside a string and comments count as syntax errors too, as does an empty
    // text.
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
    // Together with depth 65 above, this fixes the edge: 64 levels are read, 65 are not.
    std::string at_bound(64, '[');
    at_bound.append(64, ']');
    EXPECT_TRUE(parse_strict_json(at_bound).has_value());
    // The text is both too deep and cut off, so the check is for refusal alone and not for a
    // particular kind.
    EXPECT_FALSE(parse_json_strict(R"({"a":)" + std::string(100000, '[')).has_value());
}

// The reader builds iteratively and stops at the depth bound: a hostile
// document cannot exhaust the stack. Beyond the bound a later key would make
// its object copy the deep member recursively, which is why the bound is there.
TEST(StrictJson, NestingPastTheDepthBoundIsRefused) {
    constexpr std::size_t bound = proto::limits::json_depth;
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Nests objects through the key "k", with the innermost one empty: depth 3 gives
    // {"k":{"k":{}}}.
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += i + 1 < depth ? "{\"k\":" : "{";
        return text + std::string(depth, '}');
    };
    // The unary plus turns the two captureless lambdas into function pointers of one type, which
    // the braced list needs to deduce its element type.
    for (auto build : {+arrays, +objects}) {
        auto at_bound = parse_strict_json<nlohmann::ordered_json>(build(bound));
        ASSERT_TRUE(at_bound.has_value()) << at_bound.error().text();
        auto past = parse_strict_json<nlohmann::ordered_json>(build(bound + 1));
        ASSERT_FALSE(past.has_value());
        EXPECT_EQ(past.error().kind, Kind::TooDeep);
    }
    // The second text has more keys after the deep member, the case in which the object would have
    // to move or copy what it already holds.
    for (const std::string& hostile :
         {arrays(100000), R"({"deep":)" + arrays(100000) + R"(,"next":1,"more":2})"}) {
        auto got = parse_stored_json(hostile);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::TooDeep);
    }
}

TEST(StrictJson, APeerLineRefusesWhatTheWireForbids) {
    const std::pair<const char*, std::string> refused[] = {
        {"repeated key at the top", R"({"a":1,"a":1})"},
        {"repeated key in a nested object", R"({"a":{"b":[{"c":1,"c":2}]}})"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"invalid UTF-8", "{\"a\":\"\xFF\"}"},
        {"two values", "{} {}"},
        {"65 levels", std::string(65, '[') + std::string(65, ']')},
    };
    for (const auto& [name, line] : refused)
        EXPECT_FALSE(parse_peer_line(line).has_value()) << name;
    // Integers are digits only: the sign of -0 survives as a float, so an
    // unsigned field refuses it like a fraction, an exponent or 2^64.
    auto numbers =
        parse_peer_line(R"({"z":-0,"f":1.0,"e":1e2,"big":18446744073709551616,"max":18446744073709551615})");
    ASSERT_TRUE(numbers.has_value());
    for (const char* key : {"z", "f", "e", "big"})
        EXPECT_TRUE((*numbers)[key].is_number_float()) << key;
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and must stay an exact
    // integer; one more ("big") no longer fits and becomes a float.
    EXPECT_EQ((*numbers)["max"].get<std::uint64_t>(), 18446744073709551615u);
    // Blank space and a carriage return around the value are fine.
    EXPECT_TRUE(parse_peer_line(" \t{\"a\":1}\r").has_value());
}

TEST(StrictJson, APeerLineErrorQuotesNothingOfTheLine) {
    // The stray word comes after the string value has been read, so a message that quoted the text
    // around the error could carry that value into a log.
    const char* line = R"({"code":"vynkc_secret" oops})";
    auto got = parse_peer_line(line);
    auto listing = parse_peer_line_with_repeats(line);
    ASSERT_FALSE(got.has_value());
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
    // Both peer-line readers must give the same text, so neither reveals more than the other.
    EXPECT_EQ(listing.error().text(), got.error().text());
}

TEST(StrictJson, TheListingReadersListRepeatsAndKeepEveryOtherRule) {
    // The peer line: a repeat is listed where it stands and its later value kept.
    auto line = parse_peer_line_with_repeats(R"({"a":{"b":[{"c":1,"c":2}]},"a2":-0,"k":1,"k":3})");
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(line->value["a"]["b"][0]["c"], 2);
    EXPECT_EQ(line->value["k"], 3);
    EXPECT_TRUE(line->value["a2"].is_number_float());
    // Repeats are listed in the order they are met: "c" inside the array first, then "k" at the
    // root. An entry holds a reference to its object, which the same listing's pointer() turns
    // into a path.
    ASSERT_EQ(line->repeats.repeats.size(), 2u);
    EXPECT_EQ(line->repeats.pointer(line->repeats.repeats[0].object), "/a/b/0");
    EXPECT_EQ(line->repeats.repeats[0].key, "c");
    EXPECT_EQ(line->repeats.pointer(line->repeats.repeats[1].object), "");
    EXPECT_EQ(line->repeats.repeats[1].key, "k");
    // Listing repeats relaxes the duplicate rule alone; a byte-order mark, invalid UTF-8, 65
    // levels and a second value are still refused by both listing readers.
    for (const auto& bad : {std::string("\xEF\xBB\xBF{}"), std::string("{\"a\":\"\xFF\"}"),
                            std::string(65, '[') + std::string(65, ']'), std::string("{} {}")}) {
        EXPECT_FALSE(parse_peer_line_with_repeats(bad).has_value()) << bad;
        EXPECT_FALSE(parse_stored_json_with_repeats(bad).has_value()) << bad;
    }

    // A stored document: keys stay in their order, repeats are listed too.
    auto stored = parse_stored_json_with_repeats(R"({"z":{"y":1,"x":2,"y":3},"a":0})");
    ASSERT_TRUE(stored.has_value());
    // "y" keeps its first position and takes its later value 3, as with a map named by its
    // pointer.
    EXPECT_EQ(stored->value.dump(), R"({"z":{"y":3,"x":2},"a":0})");
    ASSERT_EQ(stored->repeats.repeats.size(), 1u);
    EXPECT_EQ(stored->repeats.pointer(stored->repeats.repeats[0].object), "/z");
    auto clean = parse_stored_json_with_repeats(R"({"z":[1,{"y":1}]})");
    ASSERT_TRUE(clean.has_value());
    EXPECT_TRUE(clean->repeats.empty());
}

}  // namespace
}  // namespace vyn::store::strict_json_test
