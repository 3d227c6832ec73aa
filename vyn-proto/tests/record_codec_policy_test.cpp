// The codec's policies for stored documents: null read as absent, defaults
// taken from the record's own initialisers, and fields with a form of their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {
namespace {

using Seconds = std::chrono::duration<std::uint64_t>;

// A flag stored as a word: "off" clears it, any other word sets it.
struct OnWord {
    static void write(Json& out, bool on) { out = on ? "on" : "off"; }
    // Templated on the JSON type because the last test decodes from nlohmann::json as well as from
    // Json.
    template <class J>
    static std::expected<bool, RecordError> read(const J& in) {
        // Checked before the get below, which throws on a value that is not a string; here a wrong
        // type becomes an error value instead.
        if (!in.is_string()) return std::unexpected(RecordError::invalid("expected a word"));
        return in.template get<std::string>() != "off";
    }
};

// A duration stored as its count of seconds.
struct SecondsCount {
    static void write(Json& out, Seconds s) { out = s.count(); }
    template <class J>
    static std::expected<Seconds, RecordError> read(const J& in) {
        // The integer reader does the range and type checks, so -1 and "90" both fail here; its
        // error is replaced by one that speaks of seconds.
        auto n = codec::read_value<std::uint64_t>(in);
        if (!n) return std::unexpected(RecordError::invalid("expected a count of seconds"));
        return Seconds{*n};
    }
};

// `id` is given no default in its table, so a document must supply it; `note` may be missing.
struct Entry {
    std::string id;
    std::optional<std::string> note;
    bool operator==(const Entry&) const = default;
};

// These initialisers are what `default_initial` falls back on, so changing one changes what an
// absent key decodes to, and with it the expected texts below.
struct Settings {
    Seconds period{30};
    std::uint64_t limit = 7;
    bool enabled = true;
    // Empty and zero differ: an empty timeout is left out of the output, while zero seconds is
    // written as 0.
    std::optional<Seconds> timeout;
    std::vector<Entry> entries;
    bool operator==(const Settings&) const = default;
};

// The same table without null_reads_as_absent, to show the policy is the table's.
struct Plain {
    std::uint64_t limit = 7;
    bool operator==(const Plain&) const = default;
};

}  // namespace

// An explicit specialisation has to sit in a namespace enclosing its template, so the unnamed
// namespace is closed around these tables. They must also come before the first use that would
// instantiate the codec for these types.
template <>
struct Codec<Entry> {
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("id", &Entry::id),
        field("note", &Entry::note, omitted, default_none),
    };
};

template <>
struct Codec<Settings> {
    static constexpr bool null_reads_as_absent = true;
    // Keys are written in the order of this tuple, which the dumped text in the tests relies on.
    // The forms deal in plain values: `timeout` is an optional, yet SecondsCount only ever sees
    // the Seconds inside it.
    static constexpr auto fields = std::tuple{
        field_as<SecondsCount>("period", &Settings::period, always, default_initial),
        field("limit", &Settings::limit, always, default_initial),
        field_as<OnWord>("enabled", &Settings::enabled, always, default_initial),
        field_as<SecondsCount>("timeout", &Settings::timeout, omitted, default_initial),
        field("entries", &Settings::entries, always, default_initial),
    };
};

template <>
struct Codec<Plain> {
    static constexpr auto fields = std::tuple{field("limit", &Plain::limit, always, default_initial)};
};

namespace {

// An empty object and one whose keys are all null must both decode to a default Settings, with a
// period of 30, a limit of 7, enabled set and no timeout.
TEST(RecordCodecPolicy, MissingAndNullKeysKeepTheRecordsOwnDefaults) {
    for (const char* text : {R"({})", R"({"period":null,"limit":null,"enabled":null,"timeout":null})"}) {
        auto s = decode_record<Settings>(Json::parse(text));
        // The assertion has to come before the dereference, since reading an expected that holds
        // an error is undefined. The streamed error is evaluated only when the assertion fails.
        ASSERT_TRUE(s.has_value()) << text << ": " << s.error().text();
        EXPECT_EQ(*s, Settings{}) << text;
    }
    // Without the table's declaration, null is a value like any other.
    auto plain = decode_record<Plain>(Json::parse(R"({"limit":null})"));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text(), "field `limit`: expected u64");
    EXPECT_EQ(decode_record<Plain>(Json::parse("{}")), Plain{});
}

// Null counts as absent for a key of a record whose table says so. A list element has no key to be
// absent, so a null there is a value of the wrong type. Paths count elements from zero: the null
// id in the second entry is reported as `entries[1].id`.
TEST(RecordCodecPolicy, NullForARequiredKeyIsMissingAndNullInsideAListIsNot) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"entries":[{"id":"a"},{"id":null}]})", "missing field `entries[1].id`"},
        {R"({"entries":[{"note":"n"}]})", "missing field `entries[0].id`"},
        {R"({"entries":[null]})", "field `entries[0]`: expected an object"},
        {R"({"entries":{"id":"a"}})", "field `entries`: expected an array"},
    };
    for (const auto& c : cases) {
        auto s = decode_record<Settings>(Json::parse(c.text));
        ASSERT_FALSE(s.has_value()) << c.text;
        EXPECT_EQ(s.error().text(), c.error) << c.text;
    }
    // The same null that is an error for `id` is accepted for `note`, which has a default to fall
    // back on.
    auto s = decode_record<Settings>(Json::parse(R"({"entries":[{"id":"a","note":null}]})"));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->entries, (std::vector<Entry>{{"a", std::nullopt}}));
}

TEST(RecordCodecPolicy, FieldFormsWriteAndReadTheirOwnShape) {
    Settings s;
    s.period = Seconds{90};
    s.enabled = false;
    // Zero is chosen on purpose: being set, not being nonzero, decides whether the key is written.
    s.timeout = Seconds{0};
    s.entries = {{"x", "y"}, {"z", std::nullopt}};
    const Json j = encode_record(s);
    EXPECT_EQ(j.dump(), R"({"period":90,"limit":7,"enabled":"off","timeout":0,)"
                        R"("entries":[{"id":"x","note":"y"},{"id":"z"}]})");
    // The round trip also shows that the note left out for "z" comes back as empty.
    EXPECT_EQ(decode_record<Settings>(j), s);

    // An empty optional with a form is left out under `omitted`.
    EXPECT_EQ(encode_record(Settings{}).dump(), R"({"period":30,"limit":7,"enabled":"on","entries":[]})");

    auto word = decode_record<Settings>(Json::parse(R"({"enabled":"anything"})"));
    ASSERT_TRUE(word.has_value());
    EXPECT_TRUE(word->enabled);

    // A form's error is placed under its field like any other.
    for (auto [text, error] : {std::pair{R"({"enabled":false})", "field `enabled`: expected a word"},
                               {R"({"timeout":-1})", "field `timeout`: expected a count of seconds"},
                               {R"({"period":"90"})", "field `period`: expected a count of seconds"}}) {
        auto bad = decode_record<Settings>(Json::parse(text));
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_EQ(bad.error().text(), error) << text;
    }
}

// Decoding is not tied to Json: the field forms and the null policy work on nlohmann::json too, so
// the null limit still gives 7.
TEST(RecordCodecPolicy, ReadsThePlainJsonTypeToo) {
    auto s = decode_record<Settings>(nlohmann::json::parse(R"({"timeout":5,"limit":null})"));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->timeout, Seconds{5});
    EXPECT_EQ(s->limit, 7u);
}

}  // namespace
}  // namespace vyn::proto
