// Enumeration values: the word and the one-key table form, their errors on
// each road, and every word of the thirteen enumerations written and read back.
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/reader.hpp"

namespace vyn::runtime::manifest {

namespace {

constexpr auto one_keys = std::to_array<std::string_view>({"w"});

// A document holding one value of E under the key `w`.
template <class E>
struct One {
    std::optional<E> w;
};

}  // namespace

template <class E>
struct RecordDecl<One<E>> {
    static constexpr std::string_view name = "One";
    static constexpr auto& keys = one_keys;
    static constexpr auto fields =
        std::tuple{field("w", &One<E>::w, form::optional(form::word<E>), default_empty)};
};

namespace {

template <class E>
Read<One<E>> read_one(const Value& v) {
    return read_record<One<E>>(v);
}

namespace enum_cases {

enum class On { Both, Text, Tree };

struct Case {
    std::string toml;  // a value of AdapterKind under `w`
    On on;
    std::variant<AdapterKind, std::string> want;  // the value, or the error message
};

void check(const Case& c, bool text_road) {
    SCOPED_TRACE(c.toml + (text_road ? " (text)" : " (value tree)"));
    std::expected<One<AdapterKind>, TomlError> got;
    if (text_road) {
        got = read_document(c.toml, read_one<AdapterKind>);
    } else {
        auto tree = parse_toml_value(c.toml);
        ASSERT_TRUE(tree) << tree.error().text();
        got = read_value_tree(*tree, read_one<AdapterKind>);
    }
    if (const auto* want = std::get_if<AdapterKind>(&c.want)) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->w, *want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, std::get<std::string>(c.want));
        if (!text_road) {
            EXPECT_EQ(got.error().text(), std::get<std::string>(c.want) + "\nin `w`");
        }
    }
}

TEST(EnumerationValues, BothFormsOnBothRoads) {
    const std::string unknown = "unknown variant `{}`, expected `harness` or `shell`";
    const std::vector<Case> cases = {
        {"w = \"shell\"", On::Both, AdapterKind::Shell},
        {"w = { shell = {} }", On::Both, AdapterKind::Shell},
        {"w = { shell = [] }", On::Both, AdapterKind::Shell},
        {"[w.shell]", On::Both, AdapterKind::Shell},  // a header naming the word
        {"w.harness = {}", On::Both, AdapterKind::Harness},
        {"w = \"Harness\"", On::Both, fmt::format(fmt::runtime(unknown), "Harness")},
        {"w = \"\"", On::Both, fmt::format(fmt::runtime(unknown), "")},
        {"w = { Shell = {} }", On::Both, fmt::format(fmt::runtime(unknown), "Shell")},
        {"w = \"she\\u001bll\"", On::Both, fmt::format(fmt::runtime(unknown), "she\\u{1b}ll")},
        // neither a string nor a table: the wording is the road's
        {"w = 1", On::Text, "wanted string or table"},
        {"w = 1", On::Tree, "invalid type: unit variant, expected string only"},
        {"w = true", On::Text, "wanted string or table"},
        {"w = 1.5", On::Tree, "invalid type: unit variant, expected string only"},
        {"w = [\"shell\"]", On::Text, "wanted string or table"},
        {"w = []", On::Tree, "invalid type: unit variant, expected string only"},
        {"w = 1979-05-27", On::Text, "wanted string or table"},
        {"w = 1979-05-27", On::Tree, "invalid type: unit variant, expected string only"},
        // the table must hold exactly one key, whose value is empty
        {"w = {}", On::Both, "wanted exactly 1 element, found 0 elements"},
        {"[w]", On::Both, "wanted exactly 1 element, found 0 elements"},
        {"w = { shell = {}, harness = {} }", On::Both, "wanted exactly 1 element, more than 1 element"},
        {"w = { nope = 1, other = 2 }", On::Both, "wanted exactly 1 element, more than 1 element"},
        {"w = { shell = { a = 1 } }", On::Both, "expected empty table"},
        {"[w.shell]\na = 1", On::Both, "expected empty table"},
        {"w = { shell = [1] }", On::Text, "expected empty table"},
        {"w = { shell = [1] }", On::Tree, "expected empty array"},
        {"[[w.shell]]", On::Both, "expected empty array"},
        {"w = { shell = 1 }", On::Both, "expected table, found integer"},
        {"w = { shell = true }", On::Both, "expected table, found boolean"},
        {"w = { shell = \"x\" }", On::Both, "expected table, found string"},
        {"w = { shell = 1.5 }", On::Both, "expected table, found float"},
        {"w = { shell = 07:32:00 }", On::Both, "expected table, found datetime"},
        // the word is checked before the content
        {"w = { Shell = 1 }", On::Both, fmt::format(fmt::runtime(unknown), "Shell")},
    };
    for (const Case& c : cases) {
        if (c.on != On::Tree) check(c, true);
        if (c.on != On::Text) check(c, false);
    }
}

TEST(EnumerationValues, ErrorsStandAtTheValue) {
    const auto got = read_document("w = { shell = [1, 2] }", read_one<AdapterKind>);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "TOML parse error at line 1, column 15\n"
              "  |\n"
              "1 | w = { shell = [1, 2] }\n"
              "  |               ^^^^^^\n"
              "expected empty table");
    const auto word = read_document("\nw = 5", read_one<AdapterKind>);
    ASSERT_FALSE(word);
    EXPECT_EQ(*word.error().position, (TomlError::Position{2, 5}));
}

TEST(EnumerationValues, UnknownWordListsTheWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {read_document("w = \"same_node\"", read_one<Broadcast>).error().message,
         "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
        {read_document("w = \"Always\"", read_one<ShellApproval>).error().message,
         "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
        {read_document("w = \"file-pull\"", read_one<UpdateAvenue>).error().message,
         "unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release`"},
        {read_document("w = \"native\"", read_one<SessionIdSource>).error().message,
         "unknown variant `native`, expected `post_spawn` or `uuid_inject`"},
        {read_document("w = { ssh = {} }", read_one<Transport>).error().message,
         "unknown variant `ssh`, expected one of `https`, `gh`, `auto`"},
        {read_document("w = \"Reject\"", read_one<OverCap>).error().message,
         "unknown variant `Reject`, expected `reject` or `approve`"},
        {read_document("w = \"websocket\"", read_one<InjectMethod>).error().message,
         "unknown variant `websocket`, expected one of `pty`, `hook`, `relay`, `http`"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);

    // the list forms for one word and for none
    const auto one = std::to_array<std::string_view>({"only"});
    EXPECT_EQ(toml_err_unknown_variant("x", one).message, "unknown variant `x`, expected `only`");
    EXPECT_EQ(toml_err_unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
}

template <class E>
void round_trip_every_word() {
    SCOPED_TRACE(EnumDecl<E>::name);
    for (std::size_t i = 0; i < EnumDecl<E>::words.size(); ++i) {
        const E value = E(i);
        const std::string_view word = write_manifest_word(value);
        EXPECT_EQ(word, EnumDecl<E>::words[i]);
        EXPECT_EQ(match_manifest_word<E>(word), value);
        for (const std::string& toml :
             {fmt::format("w = \"{}\"", word), fmt::format("w = {{ \"{}\" = {{}} }}", word)}) {
            SCOPED_TRACE(toml);
            const auto text = read_document(toml, read_one<E>);
            ASSERT_TRUE(text) << text.error().text();
            EXPECT_EQ(text->w, value);
            const auto tree = parse_toml_value(toml);
            ASSERT_TRUE(tree);
            const auto back = read_value_tree(*tree, read_one<E>);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(back->w, value);
        }
    }
}

TEST(EnumerationValues, EveryWordWrittenAndReadBack) {
    round_trip_every_word<AdapterKind>();
    round_trip_every_word<SessionIdSource>();
    round_trip_every_word<EnvDirection>();
    round_trip_every_word<InjectMethod>();
    round_trip_every_word<HistoryStrategy>();
    round_trip_every_word<DigestStrategy>();
    round_trip_every_word<Broadcast>();
    round_trip_every_word<CommandReceipt>();
    round_trip_every_word<ShellApproval>();
    round_trip_every_word<OverCap>();
    round_trip_every_word<ServiceStart>();
    round_trip_every_word<UpdateAvenue>();
    round_trip_every_word<Transport>();
}

}  // namespace enum_cases

struct Named {
    Transport a = Transport::Auto;
    OverCap b = OverCap::Reject;
    std::optional<Broadcast> c;
    friend bool operator==(const Named&, const Named&) = default;
};
constexpr auto named_keys = std::to_array<std::string_view>({"a", "b", "c"});

}  // namespace

template <>
struct RecordDecl<Named> {
    static constexpr std::string_view name = "Named";
    static constexpr auto& keys = named_keys;
    static constexpr auto fields = std::tuple{
        field("a", &Named::a, form::with(read_transport), default_value(Transport::Auto)),
        field("b", &Named::b, form::with(read_over_cap), default_value(OverCap::Reject)),
        field("c", &Named::c, form::optional(form::with(read_broadcast)), default_empty),
    };
};

namespace {

Read<Named> read_named(const Value& v) {
    return read_record<Named>(v);
}

TEST(EnumerationValues, NamedReadersAndIdentifiers) {
    // the readers that section readers call by name take the same forms and
    // give the holding record's defaults when absent
    EXPECT_EQ(read_document("a = \"gh\"\nb = { approve = [] }\nc = \"none\"", read_named),
              (Named{Transport::Gh, OverCap::Approve, Broadcast::None}));
    EXPECT_EQ(read_document("", read_named), Named{});
    EXPECT_EQ(read_document("[b.approve]", read_named), (Named{Transport::Auto, OverCap::Approve, {}}));
    EXPECT_EQ(read_document("q = [\"gh\", \"approve\"]", read_named), Named{});
    EXPECT_EQ(transport_from_word("gh"), Transport::Gh);
    EXPECT_EQ(over_cap_from_word("approve"), OverCap::Approve);
    EXPECT_EQ(broadcast_from_word("same-node"), Broadcast::SameNode);
    EXPECT_EQ(adapter_kind_from_word("shell"), AdapterKind::Shell);
    EXPECT_EQ(adapter_kind_from_word("1").error().message,
              "unknown variant `1`, expected `harness` or `shell`");
    // a word's position is never a word
    EXPECT_EQ(read_document("w = 0", read_one<ServiceStart>).error().message, "wanted string or table");
}

}  // namespace

}  // namespace vyn::runtime::manifest
