// The reader frame, on small records of the test's own that use every value
// form and every absence rule, read through both front-ends. One table of
// (snippet, road) -> record or exact error; the rendering of errors follows.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/reader.hpp"

namespace vyn::runtime::manifest {

namespace {

struct Part {
    bool on = false;
    std::optional<std::string> note;
    friend bool operator==(const Part&, const Part&) = default;
};

// Nine fields of which 0, 2 and 3 are required, as in the `[adapter]` table.
struct Probe {
    std::string name;
    AdapterKind kind = AdapterKind::Harness;
    std::string version;
    std::uint64_t count = 0;
    std::vector<std::string> tags;
    std::optional<bool> flag;
    std::map<std::string, Part, std::less<>> parts;
    TomlValue extra;
    std::optional<std::uint32_t> small;
    friend bool operator==(const Probe&, const Probe&) = default;
};

struct FrameHolder {
    std::optional<Part> part;
    std::vector<Part> list;
    TomlValue any;
    friend bool operator==(const FrameHolder&, const FrameHolder&) = default;
};

struct Doc {
    std::optional<Probe> probe;
    std::optional<FrameHolder> holder;
    friend bool operator==(const Doc&, const Doc&) = default;
};

constexpr auto part_keys = std::to_array<std::string_view>({"on", "note"});
constexpr auto probe_keys = std::to_array<std::string_view>(
    {"name", "kind", "version", "count", "tags", "flag", "parts", "extra", "small"});
constexpr auto frame_holder_keys = std::to_array<std::string_view>({"part", "list", "any"});
constexpr auto doc_keys = std::to_array<std::string_view>({"probe", "holder"});

AdapterKind default_kind() {
    return AdapterKind::Harness;
}

}  // namespace

template <>
struct RecordDecl<Part> {
    static constexpr std::string_view name = "Part";
    static constexpr auto& keys = part_keys;
    static constexpr auto fields = std::tuple{
        field("on", &Part::on, form::boolean, required),
        field("note", &Part::note, form::optional(form::text), default_empty),
    };
};

namespace {
Read<Part> read_part(const Value& v) {
    return read_record<Part>(v);
}
}  // namespace

template <>
struct RecordDecl<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto& keys = probe_keys;
    static constexpr auto fields = std::tuple{
        field("name", &Probe::name, form::text, required),
        field("kind", &Probe::kind, form::word<AdapterKind>, default_from(default_kind)),
        field("version", &Probe::version, form::text, required),
        field("count", &Probe::count, form::integer<std::uint64_t>("u64"), required),
        field("tags", &Probe::tags, form::list(form::text), default_empty),
        field("flag", &Probe::flag, form::optional(form::boolean), default_empty),
        field("parts", &Probe::parts, form::map(form::with(read_part)), default_empty),
        field("extra", &Probe::extra, form::raw_table, default_empty),
        field("small", &Probe::small, form::optional(form::integer<std::uint32_t>("u32")), default_empty),
    };
};

template <>
struct RecordDecl<FrameHolder> {
    static constexpr std::string_view name = "Holder";
    static constexpr auto& keys = frame_holder_keys;
    static constexpr auto fields = std::tuple{
        field("part", &FrameHolder::part, form::optional(form::with(read_part)), default_empty),
        field("list", &FrameHolder::list, form::list(form::with(read_part)), default_empty),
        field("any", &FrameHolder::any, form::raw_value, default_empty),
    };
};

namespace {
Read<Probe> read_probe(const Value& v) {
    return read_record<Probe>(v);
}
Read<FrameHolder> read_holder(const Value& v) {
    return read_record<FrameHolder>(v);
}
}  // namespace

template <>
struct RecordDecl<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto& keys = doc_keys;
    static constexpr auto fields = std::tuple{
        field("probe", &Doc::probe, form::optional(form::with(read_probe)), default_empty),
        field("holder", &Doc::holder, form::optional(form::with(read_holder)), default_empty),
    };
};

namespace frame_cases {
namespace {

Read<Doc> read_doc(const Value& v) {
    return read_record<Doc>(v);
}

enum class On { Both, Text, Tree };

struct Fault {
    std::string message;
    std::string path;  // outermost key first, joined with "."
    std::string at;    // "line:column" from text; empty for no position
};

struct Case {
    std::string_view what;
    On on;
    std::string toml;
    std::variant<Doc, Fault> want;
};

TomlValue raw(std::string_view toml_text) {
    auto v = parse_toml_value(toml_text);
    EXPECT_TRUE(v) << toml_text;
    return v ? *v : TomlValue{};
}

TomlValue raw_entry(std::string_view toml_text, std::string_view key) {
    return *raw(toml_text).get(key);
}

Probe probe(std::string name, std::string version, std::uint64_t count) {
    Probe p;
    p.name = std::move(name);
    p.version = std::move(version);
    p.count = count;
    return p;
}

Probe minimal() {
    return probe("n", "1", 3);
}

Doc doc(Probe p) {
    Doc d;
    d.probe = std::move(p);
    return d;
}

Doc doc(FrameHolder h) {
    Doc d;
    d.holder = std::move(h);
    return d;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys)
        out += (out.empty() ? "" : ".") + k;
    return out;
}

void check(const Case& c, bool text_road) {
    SCOPED_TRACE(std::string(c.what) + (text_road ? " (text)" : " (value tree)"));
    std::expected<Doc, TomlError> got;
    if (text_road) {
        got = read_document(c.toml, read_doc);
    } else {
        auto tree = parse_toml_value(c.toml);
        ASSERT_TRUE(tree) << tree.error().text();
        got = read_value_tree(*tree, read_doc);
    }
    if (const Doc* want = std::get_if<Doc>(&c.want)) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, *want);
        return;
    }
    const Fault& want = std::get<Fault>(c.want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.message);
    EXPECT_EQ(joined(got.error().key_path), want.path);
    if (text_road && !want.at.empty()) {
        ASSERT_TRUE(got.error().position);
        EXPECT_EQ(fmt::format("{}:{}", got.error().position->line, got.error().position->column), want.at);
    }
    if (!text_road) {
        EXPECT_FALSE(got.error().position);
    }
}

TEST(ReaderFrame, CasesOnBothRoads) {
    const std::string probe_head = "[probe]\nname = \"n\"\nversion = \"1\"\ncount = 3\n";
    Probe full = minimal();
    full.kind = AdapterKind::Shell;
    full.tags = {"a", "b"};
    full.flag = false;
    full.small = 4294967295u;
    full.parts = {{"a", Part{false, "x"}}, {"b", Part{true, {}}}};
    full.extra = raw("z = 1\ny.x = [1, \"two\", 3.5, 1979-05-27]");

    Probe skipped = minimal();
    skipped.parts = {{"a", Part{true, {}}}};
    Probe short_array = minimal();
    short_array.kind = AdapterKind::Shell;
    Probe long_array = minimal();
    long_array.flag = true;
    long_array.small = 7;

    const std::vector<Case> cases = {
        // ---- records with their defaults ----
        {"only the required keys", On::Both, probe_head, doc(minimal())},
        {"every form filled", On::Both,
         probe_head + "kind = \"shell\"\ntags = [\"a\", \"b\"]\nflag = false\nsmall = 4294967295\n"
                      "[probe.parts.b]\non = true\n[probe.parts.a]\non = false\nnote = \"x\"\n"
                      "[probe.extra]\nz = 1\ny.x = [1, \"two\", 3.5, 1979-05-27]\n",
         doc(full)},
        {"an empty document", On::Both, "", Doc{}},
        {"undeclared keys skipped at every depth", On::Both,
         "future = { deep = [[1], {a = 1979-05-27T07:32:00Z}] }\n"
         "[probe]\nName = 5\nvers-ion = \"x\"\nname = \"n\"\nversion = \"1\"\ncount = 3\n"
         "[probe.parts.a]\non = true\nunknown = { x = [] }\n[probe.future]\ndeeper.still = 1979-05-27\n",
         doc(skipped)},
        {"raw values kept as written", On::Both,
         "[holder]\nany = 5\n[holder.part]\non = true\n[[holder.list]]\non = false\n[[holder.list]]\non = "
         "true\n",
         doc(FrameHolder{Part{true, {}}, {Part{false, {}}, Part{true, {}}}, raw_entry("v = 5", "v")})},

        // ---- absent keys: the first required one in declaration order ----
        {"two required keys absent", On::Both, "[probe]\ncount = 1\n",
         Fault{"missing field `name`", "probe", "1:1"}},
        {"later required keys absent", On::Both, "[probe]\nname = \"n\"\n",
         Fault{"missing field `version`", "probe", "1:1"}},
        {"a required key in a map entry", On::Both, probe_head + "[probe.parts.a]\nnote = \"x\"\n",
         Fault{"missing field `on`", "probe.parts.a", "5:1"}},
        {"a required key in a list element", On::Both,
         "[[holder.list]]\non = true\n[[holder.list]]\nnote = \"x\"\n",
         Fault{"missing field `on`", "holder.list", "3:1"}},
        {"a key spelled with another case is not the key", On::Both,
         "[probe]\nNAME = \"n\"\nversion = \"1\"\ncount = 3\n",
         Fault{"missing field `name`", "probe", "1:1"}},

        // ---- values of the wrong kind or out of range ----
        {"a string for a boolean", On::Both, probe_head + "flag = \"x\"\n",
         Fault{"invalid type: string \"x\", expected a boolean", "probe.flag", "5:8"}},
        {"a string is shown with escapes", On::Both, probe_head + "flag = \"a\\\"b\\\\c\\n\\u001b\"\n",
         Fault{"invalid type: string \"a\\\"b\\\\c\\n\\u{1b}\", expected a boolean", "probe.flag", "5:8"}},
        {"a negative count", On::Both, "[probe]\nname = \"n\"\nversion = \"1\"\ncount = -1\n",
         Fault{"invalid value: integer `-1`, expected u64", "probe.count", "4:9"}},
        {"past the u32 range", On::Both, probe_head + "small = 4294967296\n",
         Fault{"invalid value: integer `4294967296`, expected u32", "probe.small", "5:9"}},
        {"a float for an integer", On::Both, "[probe]\nname = \"n\"\nversion = \"1\"\ncount = 1.0\n",
         Fault{"invalid type: floating point `1.0`, expected u64", "probe.count", "4:9"}},
        {"a boolean for a text", On::Both, "[probe]\nname = true\n",
         Fault{"invalid type: boolean `true`, expected a string", "probe.name", "2:8"}},
        {"a table for a list", On::Both, probe_head + "tags = { a = 1 }\n",
         Fault{"invalid type: map, expected a sequence", "probe.tags", "5:8"}},
        {"an element of a list", On::Both, probe_head + "tags = [\"a\", 2]\n",
         Fault{"invalid type: integer `2`, expected a string", "probe.tags", "5:14"}},
        {"an array for a map", On::Both, probe_head + "parts = [1]\n",
         Fault{"invalid type: sequence, expected a map", "probe.parts", "5:9"}},
        {"a string for a raw table", On::Both, probe_head + "extra = \"x\"\n",
         Fault{"invalid type: string \"x\", expected a map", "probe.extra", "5:9"}},
        {"a record given a number", On::Both, "probe = 5\n",
         Fault{"invalid type: integer `5`, expected struct Probe", "probe", "1:9"}},
        {"a record given a string", On::Both, "probe = \"p\"\n",
         Fault{"invalid type: string \"p\", expected struct Probe", "probe", "1:9"}},
        {"an error deep in a map entry", On::Both, probe_head + "[probe.parts.a]\non = \"yes\"\n",
         Fault{"invalid type: string \"yes\", expected a boolean", "probe.parts.a.on", "6:6"}},
        {"an enumeration word", On::Both, probe_head + "kind = \"Harness\"\n",
         Fault{"unknown variant `Harness`, expected `harness` or `shell`", "probe.kind", "5:8"}},
        // which of two faults is told: text order from text, byte order from a tree
        {"two faults, text order", On::Text, "[probe]\nversion = 1\nname = 2\n",
         Fault{"invalid type: integer `1`, expected a string", "probe.version", "2:11"}},
        {"two faults, byte order", On::Tree, "[probe]\nversion = 1\nname = 2\n",
         Fault{"invalid type: integer `2`, expected a string", "probe.name", ""}},

        // ---- the array form ----
        {"array with the required fields", On::Both, "probe = [\"n\", \"shell\", \"1\", 3]\n",
         doc(short_array)},
        {"array that stops before field 2", On::Both, "probe = [\"n\"]\n",
         Fault{"invalid length 2, expected struct Probe with 9 elements", "probe", "1:9"}},
        {"array that stops before field 3", On::Both, "probe = [\"n\", \"shell\", \"1\"]\n",
         Fault{"invalid length 3, expected struct Probe with 9 elements", "probe", "1:9"}},
        {"empty array", On::Both, "probe = []\n",
         Fault{"invalid length 0, expected struct Probe with 9 elements", "probe", "1:9"}},
        {"array element of the wrong kind", On::Both, "probe = [\"n\", \"harness\", \"1\", \"3\"]\n",
         Fault{"invalid type: string \"3\", expected u64", "probe", "1:31"}},
        {"surplus elements ignored from text", On::Text,
         "probe = [\"n\", \"harness\", \"1\", 3, [], true, {}, {}, 7, \"surplus\", 99]\n", doc(long_array)},
        {"surplus elements refused from a tree", On::Tree,
         "probe = [\"n\", \"harness\", \"1\", 3, [], true, {}, {}, 7, \"surplus\", 99]\n",
         Fault{"invalid length 11, expected fewer elements in array", "probe", ""}},

        // ---- date-times: a one-key table from text, their text from a tree ----
        {"a date-time for a record, from text", On::Text, "probe = 1979-05-27T07:32:00Z\n",
         Fault{"missing field `name`", "probe", "1:9"}},
        {"a date-time for a record, from a tree", On::Tree, "probe = 1979-05-27T07:32:00Z\n",
         Fault{"invalid type: string \"1979-05-27T07:32:00Z\", expected struct Probe", "probe", ""}},
        {"a date-time for a text, from text", On::Text, "[probe]\nname = 1979-05-27\n",
         Fault{"invalid type: map, expected a string", "probe.name", "2:8"}},
        {"a date-time for a text, from a tree", On::Tree,
         "[probe]\nname = 1979-05-27\nversion = \"1\"\ncount = 3\n", doc(probe("1979-05-27", "1", 3))},
        {"a date-time for a boolean, from a tree", On::Tree, probe_head + "flag = 07:32:00\n",
         Fault{"invalid type: string \"07:32:00\", expected a boolean", "probe.flag", ""}},
    };

    for (const Case& c : cases) {
        if (c.on != On::Tree) check(c, true);
        if (c.on != On::Text) check(c, false);
    }
}

TEST(ReaderFrame, ErrorReportFromText) {
    const auto got = read_document("[probe]\nname = \"n\"\nkind = \"Harness\"\n", read_doc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "TOML parse error at line 3, column 8\n"
              "  |\n"
              "3 | kind = \"Harness\"\n"
              "  |        ^^^^^^^^^\n"
              "unknown variant `Harness`, expected `harness` or `shell`");

    // columns count characters, and a two-digit line widens the gutter
    const auto wide = read_document(std::string(9, '\n') + "[probe]\ntags = [\"é\", 1]\n", read_doc);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().text(),
              "TOML parse error at line 11, column 14\n"
              "   |\n"
              "11 | tags = [\"é\", 1]\n"
              "   |              ^\n"
              "invalid type: integer `1`, expected a string");

    // a value over several lines is marked to the end of its first line
    const auto multi = read_document("probe = [\n  \"n\",\n]\n", read_doc);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().text(),
              "TOML parse error at line 1, column 9\n"
              "  |\n"
              "1 | probe = [\n"
              "  |         ^\n"
              "invalid length 2, expected struct Probe with 9 elements");
}

TEST(ReaderFrame, ErrorReportWithoutPosition) {
    // the root of a document has no position: the message stands alone
    const auto root = read_document("", read_probe);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), "missing field `name`");

    const auto tree = parse_toml_value("[probe]\nname = \"n\"\nkind = \"Harness\"\n");
    ASSERT_TRUE(tree);
    const auto got = read_value_tree(*tree, read_doc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "unknown variant `Harness`, expected `harness` or `shell`\nin `probe.kind`");

    // a key from the manifest never reaches a terminal with its control characters
    const auto odd = parse_toml_value("[probe.parts.\"a\\u001b[2J\"]\non = 1\n" +
                                      std::string("[probe]\nname = \"n\"\nversion = \"1\"\ncount = 3\n"));
    ASSERT_TRUE(odd);
    const auto odd_got = read_value_tree(*odd, read_doc);
    ASSERT_FALSE(odd_got);
    EXPECT_EQ(odd_got.error().text(),
              "invalid type: integer `1`, expected a boolean\nin `probe.parts.a\\u{1b}[2J.on`");
}

TEST(ReaderFrame, ParserErrorsKeepTheirWordsInThePositionFrame) {
    struct Bad {
        std::string toml;
        std::string starts;  // the first line of the report
        std::string line;    // the echoed source line
        std::string says;    // part of the parser's own message
    };
    const std::vector<Bad> bad = {
        {"[probe]\nname = \"a\"\nname = \"b\"\n", "TOML parse error at line 3, column ", "3 | name = \"b\"",
         "redefine"},
        {"[probe]\n[probe]\n", "TOML parse error at line 2, column ", "2 | [probe]", "redefine"},
        {"n = 9223372036854775808\n", "TOML parse error at line 1, column ", "1 | n = 9223372036854775808",
         "64 bits"},
        // a raw control character is shown replaced, not written to the terminal
        {"s = \"a\x1b[2Jb\"\n", "TOML parse error at line 1, column ", "1 | s = \"a\uFFFD[2Jb\"", ""},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.toml);
        for (const auto& got : {read_document(b.toml, read_doc).error(), parse_toml_value(b.toml).error()}) {
            const std::string text = got.text();
            EXPECT_TRUE(text.starts_with(b.starts)) << text;
            EXPECT_NE(text.find("\n" + b.line + "\n"), std::string::npos) << text;
            EXPECT_NE(got.message.find(b.says), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos);
        }
    }
}

TEST(TomlValue, CopiesDeepAndCompares) {
    TomlValue a = raw("x = [1, { y = \"z\" }]\nd = 1979-05-27T07:32:00Z\nf = 1.0");
    TomlValue b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.kind(), TomlValue::Kind::Table);
    EXPECT_EQ(b.get("d")->kind(), TomlValue::Kind::DateTime);
    EXPECT_FALSE(b.get("nope"));
    EXPECT_FALSE(b.get("f")->get("x"));
    // an integer is not the float of the same number; order of keys does not matter
    EXPECT_NE(raw("f = 1"), raw("f = 1.0"));
    EXPECT_EQ(raw("a = 1\nb = 2"), raw("b = 2\na = 1"));
    TomlValue c = std::move(b);
    EXPECT_EQ(c, a);
    b = c;  // assignable again after a move
    EXPECT_EQ(b, a);
    EXPECT_EQ(TomlValue{}, raw(""));
}

}  // namespace
}  // namespace frame_cases

}  // namespace vyn::runtime::manifest
