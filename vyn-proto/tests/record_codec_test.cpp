/*
 * Exercises the record codec by pairing small structs with compile-time field tables, then
 * comparing encoded text and decoded results with exact expectations. A table gives each field its
 * key, member, write policy and read default, and encode_record and decode_record both work from
 * that one table. Enum word lists and a hand-written ValueCodec supply the wire forms that a table
 * alone cannot describe. Unnamed namespaces hold the sample types and the tests, and the
 * specializations stand between them, ahead of the tests that use them. Error texts are compared
 * in full, so their wording is part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {
namespace {

enum class Lifetime { Durable, ConnectionBound };
enum class Minter { Legacy, Cli, Rc };

struct Inner {
    std::string name;
    // Deliberately unlike the table's default of 7, so a decoded 7 shows that the table's default
    // is applied and this initialiser is not what remains.
    std::uint16_t port = 0;
};

// Covers one field per combination of type, write policy and read default. It has no operator==,
// so tests compare single members or encoded forms.
struct Sample {
    std::uint64_t session_id = 0;
    std::string data_b64;
    std::optional<std::uint64_t> op_id;
    std::optional<Minter> minter;
    bool ack = true;
    std::uint16_t rows = 24;
    std::int32_t code = 0;
    std::optional<std::string> note;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Lifetime lifetime = Lifetime::Durable;
    bool sync = false;
    Json addr;
    std::vector<Inner> peers;
};

struct Tagged {  // a record whose part is written into its own object
    std::string role;
    std::string by;
};
// Its part goes through an ordinary field table, Codec<Tagged>, whereas Subscribed flattens a part
// with a hand-written codec. Both must end up with a single flat object.
struct Outer {
    std::uint64_t session_id = 0;
    Tagged outcome;
};

// A tagged union with a wire form of its own, written into its record's object.
struct Outcome {
    // Viewer is the initial value, which is why the reader can return a plain Outcome{} for the
    // word "viewer".
    enum class Kind { Viewer, BusyControlled } kind = Kind::Viewer;
    std::string by;  // BusyControlled only
};
struct Subscribed {
    std::uint64_t session_id = 0;
    Outcome outcome;
};

}  // namespace

// A specialization must be declared in a namespace that encloses its primary template, so the
// unnamed namespace is closed before this point and reopened for the tests.
template <>
struct ValueCodec<Outcome> {
    static void write(Json& out, const Outcome& o) {
        // Starts from an empty object, so only the keys set below are contributed. They land after
        // session_id because the part is flattened second in the table of Subscribed.
        out = Json::object();
        out["role"] = o.kind == Outcome::Kind::Viewer ? "viewer" : "busy_controlled";
        if (o.kind == Outcome::Kind::BusyControlled) out["by"] = o.by;
    }
    // A template over the JSON type, because decoding is done both from the ordered Json that
    // encode_record returns and from nlohmann::json, which sorts its keys.
    template <class J>
    static std::expected<Outcome, RecordError> read(const J& in) {
        // When flattened, this object is the whole record's, so keys such as session_id are
        // present too and are simply not looked at. On a value that is not an object, find returns
        // end(), so that case also reports the missing role.
        auto role = in.find("role");
        if (role == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, "role", {}});
        // A "by" beside "viewer" is not examined, whatever it holds.
        if (*role == "viewer") return Outcome{};
        // A role that is not a string, such as 1, compares unequal to both words and ends here as
        // well.
        if (*role != "busy_controlled")
            return std::unexpected(RecordError{RecordError::Kind::Invalid, "role", "unknown role"});
        // An absent "by" becomes null, which the string reader refuses, so the error is "expected
        // a string" and not "missing field". value() throws on anything but an object, but finding
        // the role above has already ruled that out.
        auto by = codec::read_value<std::string>(in.value("by", J()));
        // under() puts the key in front of the error's path, so the message names `by`.
        if (!by) return std::unexpected(std::move(by.error()).under("by"));
        return Outcome{Outcome::Kind::BusyControlled, *by};
    }
};
template <>
struct Codec<Subscribed> {
    static constexpr auto fields =
        std::tuple{field("session_id", &Subscribed::session_id), flatten(&Subscribed::outcome)};
};

template <>
struct EnumWords<Lifetime> {
    // Words match exactly and go out as spelled here, hyphen included.
    static constexpr std::array words{
        std::pair{Lifetime::Durable, std::string_view("durable")},
        std::pair{Lifetime::ConnectionBound, std::string_view("connection-bound")},
    };
};
template <>
struct EnumWords<Minter> {
    // The order here is the order in which the error text lists the accepted words. Matching is
    // case-sensitive: "rc" reads and "RC" is refused.
    static constexpr std::array words{
        std::pair{Minter::Legacy, std::string_view("legacy")},
        std::pair{Minter::Cli, std::string_view("cli")},
        std::pair{Minter::Rc, std::string_view("rc")},
    };
};
template <>
struct Codec<Inner> {
    static constexpr auto fields = std::tuple{
        field("name", &Inner::name),
        field("port", &Inner::port, always, default_value(7)),
    };
};
template <>
struct Codec<Sample> {
    // The order of the entries is the order of the keys on the wire. "always" writes even an empty
    // value, "omitted" drops an empty one, null_when_none writes null for an empty optional, and
    // omitted_when drops just the value it names. A field marked required fails the decode when
    // its key is absent.
    static constexpr auto fields = std::tuple{
        field("session_id", &Sample::session_id, always, required),
        field("data_b64", &Sample::data_b64, always, required),
        field("op_id", &Sample::op_id, omitted, default_none),
        field("minter", &Sample::minter, omitted, default_none),
        field("ack", &Sample::ack, always, default_value(true)),
        field("rows", &Sample::rows, always, default_value(24)),
        field("code", &Sample::code, always, default_empty),
        field("note", &Sample::note, null_when_none, default_none),
        field("args", &Sample::args, omitted, default_empty),
        field("env", &Sample::env, always, default_empty),
        field("lifetime", &Sample::lifetime, omitted_when(Lifetime::Durable),
              default_value(Lifetime::Durable)),
        field("sync", &Sample::sync, omitted, default_empty),
        field("addr", &Sample::addr, always, default_empty),
        field("peers", &Sample::peers, omitted, default_empty),
    };
};
template <>
struct Codec<Tagged> {
    // An empty "by" is left out when writing and its absence is accepted when reading, while
    // "role" has no default and must be present.
    static constexpr auto fields =
        std::tuple{field("role", &Tagged::role), field("by", &Tagged::by, omitted, default_empty)};
};
template <>
struct Codec<Outer> {
    // flatten takes no key, so the word "outcome" does not appear in the JSON. A field given with
    // only a key and member is required on reading.
    static constexpr auto fields =
        std::tuple{field("session_id", &Outer::session_id), flatten(&Outer::outcome)};
};

namespace {

TEST(RecordCodec, WritesKeysInTableOrderWithTheirPolicies) {
    // Left at their initial values, op_id, minter, args, lifetime, sync and peers vanish from the
    // text, while note and addr are still written as null.
    Sample s;
    s.session_id = 7;
    s.data_b64 = "aGk=";
    // std::map orders keys by byte value, so upper case precedes lower case and b, B, a come out
    // as B, a, b.
    s.env = {{"b", "2"}, {"B", "1"}, {"a", "0"}};
    EXPECT_EQ(
        encode_record(s).dump(),
        R"({"session_id":7,"data_b64":"aGk=","ack":true,"rows":24,"code":0,"note":null,"env":{"B":"1","a":"0","b":"2"},"addr":null})");

    s.op_id = 0;  // present though zero: an optional is omitted only when none
    s.minter = Minter::Rc;
    s.ack = false;
    s.note = "n";
    s.args = {"-x"};
    s.lifetime = Lifetime::ConnectionBound;
    s.sync = true;
    // "id" stays ahead of "addrs" in the output because Json keeps insertion order. A key-sorting
    // type would swap them.
    s.addr = Json{{"id", "ab"}, {"addrs", Json::array()}};
    s.peers = {Inner{"p", 9}};
    EXPECT_EQ(
        encode_record(s).dump(),
        R"({"session_id":7,"data_b64":"aGk=","op_id":0,"minter":"rc","ack":false,"rows":24,"code":0,"note":"n",)"
        R"("args":["-x"],"env":{"B":"1","a":"0","b":"2"},"lifetime":"connection-bound","sync":true,)"
        R"("addr":{"id":"ab","addrs":[]},"peers":[{"name":"p","port":9}]})");
}

TEST(RecordCodec, ReadsDefaultsIgnoresUnknownKeysAndKeepsTheLastOfARepeatedKey) {
    // nlohmann's parser lets a later value replace an earlier one, so "rows" is already 31 when
    // the codec sees the document. Parsing reports no error for the repeat.
    auto in = nlohmann::json::parse(
        R"({"session_id":1,"data_b64":"","zzz":[1,2],"rows":30,"rows":31,"peers":[{"name":"x"}]})");
    auto s = decode_record<Sample>(in);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->session_id, 1u);
    EXPECT_EQ(s->rows, 31);
    EXPECT_TRUE(s->ack);
    EXPECT_FALSE(s->op_id.has_value());
    EXPECT_FALSE(s->note.has_value());
    EXPECT_EQ(s->lifetime, Lifetime::Durable);
    EXPECT_TRUE(s->addr.is_null());
    ASSERT_EQ(s->peers.size(), 1u);
    EXPECT_EQ(s->peers[0].port, 7);

    // What is written reads back to the same record.
    Sample full = *s;
    // The largest u64, which a double cannot represent exactly, so a detour through floating point
    // would change it.
    full.op_id = 18446744073709551615ull;
    full.minter = Minter::Cli;
    full.code = -5;
    full.note = "x";
    full.env = {{"K", "V"}};
    full.lifetime = Lifetime::ConnectionBound;
    auto again = decode_record<Sample>(encode_record(full));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // Compares encoded forms, since Sample has no equality of its own. Key order counts too in
    // this comparison.
    EXPECT_EQ(encode_record(*again), encode_record(full));
}

TEST(RecordCodec, IntegersAreStrictToTheirRange) {
    // The JSON number's kind decides, not its mathematical value: 1.0 and 1e3 are whole but parse
    // as floats and are refused. Null is accepted for minter because it is an optional, and
    // refused for session_id.
    struct Case {
        std::string_view field;
        std::string_view value;
        bool ok;
    } cases[] = {
        {"session_id", "0", true},
        {"session_id", "18446744073709551615", true},
        {"session_id", "18446744073709551616", false},  // beyond u64 (reads as a float)
        {"session_id", "-1", false},
        {"session_id", "1.0", false},
        {"session_id", "1e3", false},
        {"session_id", "\"1\"", false},
        {"session_id", "true", false},
        {"session_id", "null", false},
        {"rows", "65535", true},
        {"rows", "65536", false},
        {"rows", "-1", false},
        {"code", "-2147483648", true},
        {"code", "2147483647", true},
        {"code", "2147483648", false},
        {"code", "-2147483649", false},
        {"code", "0.5", false},
        {"ack", "1", false},
        {"ack", "false", true},
        {"minter", "\"wake\"", false},
        {"minter", "null", true},
        {"minter", "\"RC\"", false},
        {"args", "\"x\"", false},
        {"args", "[1]", false},
        {"env", "{\"k\":1}", false},
    };
    for (const auto& c : cases) {
        // The raw literal ends with the quote that opens the key. For rows and 65536 the text
        // becomes {"session_id":1,"data_b64":"","rows":65536}.
        std::string text =
            R"({"session_id":1,"data_b64":"",")" + std::string(c.field) + "\":" + std::string(c.value) + "}";
        // Rebuilt for session_id so that the key occurs once and the verdict does not depend on
        // how a repeat is resolved.
        if (c.field == "session_id") text = R"({"data_b64":"","session_id":)" + std::string(c.value) + "}";
        auto got = decode_record<Sample>(nlohmann::json::parse(text));
        EXPECT_EQ(got.has_value(), c.ok) << text;
    }
}

TEST(RecordCodec, ErrorTextsNameTheFieldAndNeverTheValue) {
    auto text_of = [](std::string_view json) {
        auto got = decode_record<Sample>(nlohmann::json::parse(json));
        // A successful decode yields "ok", so an input that wrongly passes shows up as a plain
        // text mismatch.
        return got ? std::string("ok") : got.error().text();
    };
    EXPECT_EQ(text_of(R"({"data_b64":""})"), "missing field `session_id`");
    EXPECT_EQ(text_of(R"({"session_id":1,"data_b64":"","rows":70000})"), "field `rows`: expected u16");
    // The rejected word is absent from the expected message, which lists the table's words
    // instead.
    EXPECT_EQ(text_of(R"({"session_id":1,"data_b64":"","minter":"secret-123"})"),
              "field `minter`: expected one of \"legacy\", \"cli\", \"rc\"");
    // Indexes count from zero. The first peer passes without a port because the table has a
    // default, and the second fails for its name.
    EXPECT_EQ(text_of(R"({"session_id":1,"data_b64":"","peers":[{"name":"a"},{"port":1}]})"),
              "missing field `peers[1].name`");
    // The path does include a map's key, K, but not the offending 5.
    EXPECT_EQ(text_of(R"({"session_id":1,"data_b64":"","env":{"K":5}})"), "field `env.K`: expected a string");
    // At the root there is no path yet, so the message has no field prefix.
    EXPECT_EQ(text_of("[1]"), "expected an object");
    EXPECT_EQ(text_of("null"), "expected an object");
}

TEST(RecordCodec, FlattenedPartSharesTheObject) {
    Outer o{5, Tagged{"busy_controlled", "alice"}};
    auto j = encode_record(o);
    EXPECT_EQ(j.dump(), R"({"session_id":5,"role":"busy_controlled","by":"alice"})");
    auto back = decode_record<Outer>(j);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->outcome.role, "busy_controlled");
    EXPECT_EQ(back->outcome.by, "alice");
    // Only "role" is reported: "by" is missing as well but has a default.
    EXPECT_EQ(decode_record<Outer>(Json{{"session_id", 1}}).error().text(), "missing field `role`");
}

TEST(RecordCodec, TypesWithTheirOwnWireFormPlugIn) {
    Subscribed busy{4, {Outcome::Kind::BusyControlled, "bob"}};
    EXPECT_EQ(encode_record(busy).dump(), R"({"session_id":4,"role":"busy_controlled","by":"bob"})");
    EXPECT_EQ(encode_record(Subscribed{4, {}}).dump(), R"({"session_id":4,"role":"viewer"})");
    auto back = decode_record<Subscribed>(
        nlohmann::json::parse(R"({"role":"busy_controlled","by":"x","session_id":2})"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->outcome.by, "x");
    // Unlike the Outer case, the message comes from the hand-written reader, which turned the
    // absent key into null.
    EXPECT_EQ(decode_record<Subscribed>(nlohmann::json::parse(R"({"role":"busy_controlled","session_id":2})"))
                  .error()
                  .text(),
              "field `by`: expected a string");
}

// A format that refuses keys it does not know, holding one that does too.
struct StrictPart {
    // Its own table does not set unknown_keys_refused. The record it is flattened into decides
    // about keys in the shared object.
    std::string role;
};
struct StrictItem {
    std::string name;
};
struct Strict {
    std::uint64_t id = 0;
    StrictPart part;
    std::vector<StrictItem> items;
    std::vector<Inner> loose;
};

}  // namespace

template <>
struct Codec<StrictPart> {
    static constexpr auto fields = std::tuple{field("role", &StrictPart::role)};
};
template <>
struct Codec<StrictItem> {
    // The flag governs objects read through this table, so each nested record type that should
    // refuse unknown keys has to set it for itself.
    static constexpr bool unknown_keys_refused = true;
    static constexpr auto fields = std::tuple{field("name", &StrictItem::name)};
};
template <>
struct Codec<Strict> {
    static constexpr bool unknown_keys_refused = true;
    // "items" has no default, so each case below supplies it, while "loose" may be left out.
    static constexpr auto fields =
        std::tuple{field("id", &Strict::id), flatten(&Strict::part), field("items", &Strict::items),
                   field("loose", &Strict::loose, always, default_empty)};
};

namespace {

TEST(RecordCodec, ATableThatRefusesUnknownKeysRefusesThemAtEveryDepth) {
    auto text_of = [](std::string_view json) {
        auto got = decode_record<Strict>(nlohmann::json::parse(json));
        return got ? std::string("ok") : got.error().text();
    };
    // An unknown key inside an element is reported with the element's path first and the key after
    // it, unlike a missing field, whose key is joined to the path as in `peers[1].name`.
    const struct {
        std::string_view json, want;
    } cases[] = {
        {R"({"id":1,"role":"r","items":[{"name":"a"}]})", "ok"},
        // a flattened part's keys belong to the table
        {R"({"id":1,"role":"r","items":[],"extra":0})", "unknown field `extra`"},
        {R"({"id":1,"role":"r","items":[{"name":"a"},{"name":"b","x":1}]})",
         "field `items[1]`: unknown field `x`"},
        // a nested record whose own table ignores unknown keys still does
        {R"({"id":1,"role":"r","items":[],"loose":[{"name":"n","x":1}]})", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.json), c.want) << c.json;
}

}  // namespace
}  // namespace vyn::proto
