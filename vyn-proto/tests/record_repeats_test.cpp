// Judging a document's repeated keys against the record type read from it:
// each kind of place a key can stand in (a record's own or flattened key, an
// unknown key, a map's key, free JSON, both kinds of union, containers) under
// both rules, and the decode that refuses before it reads.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/record_repeats.hpp"

namespace vyn::proto {
namespace {

struct Part {
    std::string colour;
};
struct Leaf {
    std::string id;
    std::uint64_t n = 0;
};
struct Circle {
    std::uint64_t radius = 0;
};
struct Square {
    std::uint64_t side = 0;
};
using Shape = std::variant<Circle, Square>;
struct Wide {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
};
struct Narrow {
    std::uint64_t w = 0;
};
using Pick = std::variant<Wide, Narrow>;

struct Tree {
    std::string name;
    Part part;
    std::optional<Leaf> leaf;
    std::vector<Leaf> leaves;
    std::map<std::string, Leaf> by_id;
    Json free;
    std::optional<Shape> shape;
    std::optional<Pick> pick;
};

}  // namespace

template <>
struct Codec<Part> {
    static constexpr auto fields = std::tuple{field("colour", &Part::colour, always, default_empty)};
};
template <>
struct Codec<Leaf> {
    static constexpr auto fields = std::tuple{field("id", &Leaf::id, always, default_empty),
                                              field("n", &Leaf::n, always, default_empty)};
};
template <>
struct Codec<Circle> {
    static constexpr auto fields = std::tuple{field("radius", &Circle::radius)};
};
template <>
struct Codec<Square> {
    static constexpr auto fields = std::tuple{field("side", &Square::side)};
};
template <>
struct TaggedUnion<Shape> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<Shape>(kind<Circle>("circle"), kind<Square>("square"));
};
template <>
struct Codec<Wide> {
    static constexpr auto fields = std::tuple{field("w", &Wide::w), field("h", &Wide::h)};
};
template <>
struct Codec<Narrow> {
    static constexpr auto fields = std::tuple{field("w", &Narrow::w)};
};
template <>
struct UntaggedUnion<Pick> {};
template <>
struct Codec<Tree> {
    static constexpr auto fields = std::tuple{
        field("name", &Tree::name, always, default_empty),
        flatten(&Tree::part),
        field("leaf", &Tree::leaf, omitted, default_none),
        field("leaves", &Tree::leaves, always, default_empty),
        field("by_id", &Tree::by_id, always, default_empty),
        field("free", &Tree::free, always, default_empty),
        field("shape", &Tree::shape, omitted, default_none),
        field("pick", &Tree::pick, omitted, default_none),
    };
};

namespace {

// The refusal under a rule, "" when the repeats pass; the text read as J.
template <class J>
std::string verdict(std::string_view text, RepeatRule rule) {
    RepeatedKeys repeats;
    auto doc = json_read<J>(text, {.repeats = &repeats});
    if (!doc) return "parse: " + doc.error().text();
    auto refused = refused_repeat<Tree>(*doc, repeats, rule);
    return refused ? refused->text() : "";
}

TEST(RecordRepeats, EachPlaceOfAKeyIsJudgedByWhatTheRecordReadsThere) {
    struct Case {
        const char* text;
        const char* listed_keys;  // the verdict under ListedKeys
        const char* record_keys;  // and under RecordKeys
    } cases[] = {
        {R"({"name":"a","leaves":[{"id":"x"}],"by_id":{"a":{}}})", "", ""},
        {R"({"name":"a","name":"b"})", "duplicate field `name`", "duplicate field `name`"},
        // A flattened part's key stands in the record's own object.
        {R"({"colour":"r","colour":"g"})", "duplicate field `colour`", "duplicate field `colour`"},
        {R"({"extra":1,"name":"a","extra":2})", "", "duplicate field `extra`"},
        // Inside an unknown key's value or a free JSON field nothing is read.
        {R"({"extra":{"id":1,"id":2},"free":{"q":1,"q":2}})", "", ""},
        {R"({"leaf":{"id":"a","id":"b"}})", "field `leaf`: duplicate field `id`",
         "field `leaf`: duplicate field `id`"},
        {R"({"leaf":{"z":1,"z":2}})", "", "field `leaf`: duplicate field `z`"},
        {R"({"leaves":[{},{"n":1,"n":2}]})", "field `leaves[1]`: duplicate field `n`",
         "field `leaves[1]`: duplicate field `n`"},
        // A map's repeated key keeps its later entry; a repeat inside an entry does not.
        {R"({"by_id":{"a":{"n":1},"a":{"n":2}}})", "", ""},
        {R"({"by_id":{"a/b":{"n":1,"n":2}}})", "field `by_id.a/b`: duplicate field `n`",
         "field `by_id.a/b`: duplicate field `n`"},
        // A tagged union: its tag, and the keys of the alternative its tag names.
        {R"({"shape":{"kind":"circle","radius":1,"radius":2}})", "field `shape`: duplicate field `radius`",
         "field `shape`: duplicate field `radius`"},
        {R"({"shape":{"radius":1,"radius":2,"kind":"circle"}})", "field `shape`: duplicate field `radius`",
         "field `shape`: duplicate field `radius`"},
        {R"({"shape":{"kind":"circle","side":1,"side":2,"radius":1}})", "",
         "field `shape`: duplicate field `side`"},
        {R"({"shape":{"kind":"circle","kind":"circle","radius":1}})", "field `shape`: duplicate field `kind`",
         "field `shape`: duplicate field `kind`"},
        // An untagged union: a key any alternative reads.
        {R"({"pick":{"w":1,"h":1,"h":2}})", "field `pick`: duplicate field `h`",
         "field `pick`: duplicate field `h`"},
        // The first repeat met is the one named.
        {R"({"leaf":{"n":1,"n":2},"name":"a","name":"b"})", "field `leaf`: duplicate field `n`",
         "field `leaf`: duplicate field `n`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict<nlohmann::json>(c.text, RepeatRule::ListedKeys), c.listed_keys) << c.text;
        EXPECT_EQ(verdict<nlohmann::json>(c.text, RepeatRule::RecordKeys), c.record_keys) << c.text;
        EXPECT_EQ(verdict<Json>(c.text, RepeatRule::ListedKeys), c.listed_keys) << c.text << " (ordered)";
    }
}

TEST(RecordRepeats, APlaceThatDoesNotFitTheTypeIsLeftToTheDecoder) {
    // "leaf" holds an array here: the repeat inside it belongs to nothing the
    // record reads, and the decode refuses the array on its own.
    const std::string text = R"({"leaf":[{"id":1,"id":2}],"shape":{"kind":"hexagon","a":1,"a":2}})";
    RepeatedKeys repeats;
    auto doc = json_read<nlohmann::json>(text, {.repeats = &repeats});
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(repeats.repeats.size(), 2u);
    EXPECT_FALSE(refused_repeat<Tree>(*doc, repeats, RepeatRule::RecordKeys).has_value());
    auto decoded = decode_value_refusing_repeats<Tree>(*doc, repeats, RepeatRule::RecordKeys);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), "field `leaf`: expected an object");
}

TEST(RecordRepeats, DecodingRefusesARepeatBeforeReadingAndReadsTheLaterValueOtherwise) {
    RepeatedKeys repeats;
    auto doc =
        json_read<nlohmann::json>(R"({"name":"first","junk":1,"junk":2,"name2":0})", {.repeats = &repeats});
    ASSERT_TRUE(doc.has_value());
    auto tree = decode_value_refusing_repeats<Tree>(*doc, repeats, RepeatRule::ListedKeys);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    EXPECT_EQ(tree->name, "first");

    RepeatedKeys again;
    doc = json_read<nlohmann::json>(R"({"name":"first","name":"second"})", {.repeats = &again});
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->at("name"), "second");
    auto refused = decode_value_refusing_repeats<Tree>(*doc, again, RepeatRule::ListedKeys);
    ASSERT_FALSE(refused.has_value());
    // The key is named, neither value.
    EXPECT_EQ(refused.error().text(), "duplicate field `name`");
}

}  // namespace
}  // namespace vyn::proto
