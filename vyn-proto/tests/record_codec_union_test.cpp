// Closed sets of records on the codec: internally tagged (the tag written
// first, read anywhere, a closed set of exact words) and untagged (the first
// alternative that reads).
#include <gtest/gtest.h>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {
namespace {

// The defaulted comparison is what lets std::variant compare two values that hold this
// alternative. Chunk and Done need theirs for the same reason.
struct Request {
    std::string sync_id;
    std::vector<std::string> refs;
    bool operator==(const Request&) const = default;
};
struct Chunk {
    std::string sync_id;
    std::uint64_t offset = 0;
    std::optional<std::string> note;
    bool operator==(const Chunk&) const = default;
};
// Has no members, so the tag alone has to identify it on the wire.
struct Done {
    bool operator==(const Done&) const = default;
};
using Transfer = std::variant<Request, Chunk, Done>;
// The same records in another order than their words are listed in.
using Reordered = std::variant<Done, Request>;

// Shares "subnet" with Label and carries no tag. The required endpoint_id and epoch are what tell
// a Row apart when reading.
struct Row {
    std::string subnet;
    std::string endpoint_id;
    std::uint64_t epoch = 0;
    bool operator==(const Row&) const = default;
};
struct Label {
    std::string subnet;
    std::string label;
    bool operator==(const Label&) const = default;
};
using Feed = std::variant<Row, Label>;

struct Holder {  // a union as a field of a record
    std::string id;
    Transfer item;
};

}  // namespace

template <>
struct Codec<Request> {
    static constexpr auto fields =
        std::tuple{field("sync_id", &Request::sync_id), field("refs", &Request::refs)};
};
template <>
struct Codec<Chunk> {
    // A chunk without "offset" is refused because the field has no default, while an empty note is
    // neither written nor demanded.
    static constexpr auto fields =
        std::tuple{field("sync_id", &Chunk::sync_id), field("offset", &Chunk::offset),
                   field("note", &Chunk::note, omitted, default_none)};
};
template <>
struct Codec<Done> {
    // An empty table is still needed to make the type a record. Its encoding inside Transfer is
    // just {"kind":"done"}.
    static constexpr auto fields = std::tuple{};
};
template <>
struct TaggedUnion<Transfer> {
    // The tag is a key of the alternative's own object, so it should differ from the keys in the
    // tables of Request, Chunk and Done.
    static constexpr std::string_view tag = "kind";
    static constexpr auto words =
        kind_words<Transfer>(kind<Request>("request"), kind<Chunk>("chunk"), kind<Done>("done"));
};
template <>
struct TaggedUnion<Reordered> {
    static constexpr std::string_view tag = "kind";
    // Listed in the opposite order to the variant's alternatives on purpose. kind<T> ties each
    // word to a type, and kind_words arranges the results to follow the variant, giving {"done",
    // "request"}.
    static constexpr auto words = kind_words<Reordered>(kind<Request>("request"), kind<Done>("done"));
};
template <>
struct Codec<Row> {
    static constexpr auto fields = std::tuple{
        field("subnet", &Row::subnet), field("endpoint_id", &Row::endpoint_id), field("epoch", &Row::epoch)};
};
template <>
struct Codec<Label> {
    static constexpr auto fields = std::tuple{field("subnet", &Label::subnet), field("label", &Label::label)};
};
// The empty body only opts the variant in. Everything else comes from the alternatives' field
// tables and their order in the variant, so moving Label ahead of Row would change which one wins
// when both can read an object.
template <>
struct UntaggedUnion<Feed> {};
template <>
struct Codec<Holder> {
    // "item" is an ordinary keyed field, not a flattened one, so the union keeps an object of its
    // own with its tag inside.
    static constexpr auto fields = std::tuple{field("id", &Holder::id), field("item", &Holder::item)};
};

namespace {

template <class T>
std::expected<T, RecordError> read(std::string_view text) {
    // value() insists that the text parses, so an error returned from this helper comes from
    // decoding and not from malformed JSON.
    return decode_value<T>(json_read<nlohmann::json>(text).value());
}

TEST(TaggedUnion, WritesTheTagFirstThenTheAlternativesKeys) {
    EXPECT_EQ(encode_value(Transfer{Request{"s1", {"a", "b"}}}).dump(),
              R"({"kind":"request","sync_id":"s1","refs":["a","b"]})");
    // The empty note leaves no key behind, not even a null.
    EXPECT_EQ(encode_value(Transfer{Chunk{"s1", 7, std::nullopt}}).dump(),
              R"({"kind":"chunk","sync_id":"s1","offset":7})");
    EXPECT_EQ(encode_value(Transfer{Done{}}).dump(), R"({"kind":"done"})");
    EXPECT_EQ(encode_record(Holder{"h", Done{}}).dump(), R"({"id":"h","item":{"kind":"done"}})");
}

// A word belongs to its record, not to a position: reordering the variant
// must not give "request" to another record.
TEST(TaggedUnion, AWordNamesItsRecordWhateverTheVariantsOrder) {
    // The parentheses keep the macro from splitting its arguments at the commas in the template
    // argument list and the braces.
    EXPECT_EQ((TaggedUnion<Reordered>::words), (std::array<std::string_view, 2>{"done", "request"}));
    EXPECT_EQ(encode_value(Reordered{Request{"s1", {}}}).dump(), R"({"kind":"request","sync_id":"s1","refs":[]})");
    EXPECT_EQ(encode_value(Reordered{Done{}}).dump(), R"({"kind":"done"})");
    auto back = read<Reordered>(R"({"kind":"request","sync_id":"s2","refs":["x"]})");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Request is the second alternative here but the first in Transfer, and the same word finds it
    // in both.
    EXPECT_EQ(std::get<Request>(*back), (Request{"s2", {"x"}}));
}

TEST(TaggedUnion, ReadsTheTagAnywhereAndEveryWrittenFormBack) {
    // Covers an empty list, the largest u64 offset and a record with no fields. Each value goes
    // through text, so the dump and the parse are part of the round trip.
    for (const Transfer& t :
         {Transfer{Request{"s", {}}}, Transfer{Chunk{"s", 18446744073709551615u, "n"}}, Transfer{Done{}}}) {
        auto back = read<Transfer>(encode_value(t).dump());
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, t);
    }
    // The unknown key is ignored because Chunk's table does not refuse such keys.
    auto tag_last = read<Transfer>(R"({"sync_id":"s","offset":3,"unknown":true,"kind":"chunk"})");
    ASSERT_TRUE(tag_last.has_value());
    EXPECT_EQ(std::get<Chunk>(*tag_last), (Chunk{"s", 3, std::nullopt}));
}

TEST(TaggedUnion, RefusesAMissingTagAWordOutsideTheSetAndAFaultyAlternative) {
    // Words must match whole and in case, so "Request" and "requests" both fail. A tag that is not
    // a string gets the same message as a wrong word. Once the tag has chosen an alternative, that
    // record's own errors come through without naming the alternative, as with the missing
    // `offset`.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"sync_id":"s","refs":[]})", "missing field `kind`"},
        {R"({"kind":"Request","sync_id":"s","refs":[]})",
         R"(field `kind`: expected one of "request", "chunk", "done")"},
        {R"({"kind":"requests","sync_id":"s","refs":[]})",
         R"(field `kind`: expected one of "request", "chunk", "done")"},
        {R"({"kind":1})", R"(field `kind`: expected one of "request", "chunk", "done")"},
        {R"({"kind":null})", R"(field `kind`: expected one of "request", "chunk", "done")"},
        {R"({"kind":"chunk","sync_id":"s"})", "missing field `offset`"},
        {R"({"kind":"chunk","sync_id":"s","offset":-1})", "field `offset`: expected u64"},
        {R"(["kind","done"])", "expected an object"},
    };
    for (const auto& [text, error] : cases) {
        auto got = read<Transfer>(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().text(), error) << text;
    }
    auto nested =
        decode_record<Holder>(json_read<nlohmann::json>(R"({"id":"h","item":{"kind":"x"}})").value());
    ASSERT_FALSE(nested.has_value());
    // The tag's key is appended to the holding field's name with a dot, so the path leads from the
    // outer record to the tag.
    EXPECT_EQ(nested.error().path, "item.kind");
}

TEST(UntaggedUnion, ReadsTheFirstAlternativeThatReads) {
    // Both alternatives could read this object. Row is tried first and succeeds, and "label" is
    // ignored as an unknown key.
    auto row = read<Feed>(R"({"subnet":"s","endpoint_id":"e","epoch":2,"label":"x"})");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<Row>(*row), (Row{"s", "e", 2}));
    // Row fails for want of endpoint_id, so Label is tried next and ignores "epoch".
    auto label = read<Feed>(R"({"subnet":"s","label":"x","epoch":2})");
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(std::get<Label>(*label), (Label{"s", "x"}));
    // The Label survives the round trip because its encoding has no endpoint_id, so Row cannot
    // claim it.
    for (const Feed& f : {Feed{Row{"s", "e", 1}}, Feed{Label{"s", "l"}}})
        EXPECT_EQ(read<Feed>(encode_value(f).dump()).value(), f);
    EXPECT_EQ(encode_value(Feed{Label{"s", "l"}}).dump(), R"({"subnet":"s","label":"l"})");
    // When no alternative reads, the message collects each one's error in the variant's order: Row
    // stops at endpoint_id, then Label at label.
    auto neither = read<Feed>(R"({"subnet":"s","epoch":1})");
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error().text(),
              "no form of the record reads (missing field `endpoint_id`; missing field `label`)");
}

}  // namespace
}  // namespace vyn::proto
