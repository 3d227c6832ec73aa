// Manifests come from anyone's repository. These tests walk the bounds on
// outside TOML: the document size, the parts of a dotted key, the nesting of
// arrays and inline tables (the TOML library recurses, and a deep enough text
// exhausts the stack), and fuzz the front-ends with mutated manifests.
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/shell_capability.hpp"

namespace vyn::runtime::manifest {

namespace {

namespace limits = vyn::proto::limits;

// A small record with a little of everything, to read fuzzed documents with.
struct Any {
    // The one required field: valid TOML without it still fails in the reader, which is why the
    // size test and the corpus both set it.
    std::string name;
    std::vector<std::string> tags;
    std::map<std::string, ShellCapability, std::less<>> caps;
    TomlValue strings;
    std::optional<AdapterKind> kind;
};
// Holds the same five names, in the same order, as RecordDecl<Any>::fields below; a field added to
// one list belongs in the other too.
constexpr auto any_keys = std::to_array<std::string_view>({"name", "tags", "caps", "strings", "kind"});

}  // namespace

// The unnamed namespace is closed before this and reopened after it because a template can be
// specialized only in a namespace that encloses the primary template.
template <>
struct RecordDecl<Any> {
    static constexpr std::string_view name = "Any";
    static constexpr auto& keys = any_keys;
    static constexpr auto fields = std::tuple{
        field("name", &Any::name, form::text, required),
        field("tags", &Any::tags, form::list(form::text), default_empty),
        field("caps", &Any::caps, form::map(form::with(read_shell_capability)), default_empty),
        field("strings", &Any::strings, form::raw_table, default_empty),
        field("kind", &Any::kind, form::optional(form::word<AdapterKind>), default_empty),
    };
};

namespace {

// Gives the read_record instantiation a plain function name, so the same reader can be passed to
// read_document and read_value_tree.
Read<Any> read_any(const Value& v) {
    return read_record<Any>(v);
}

// The separator goes between copies only, so repeat("a", 3, ".") gives a.a.a, a key of exactly
// three parts; n of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += s;
    }
    return out;
}

// Both entry points refuse, with the same position and message.
void expect_refused(const std::string& text, std::string_view message, std::uint32_t line,
                    std::uint32_t column) {
    const auto parsed = parse_toml_value(text);
    // A fatal assertion returns from this helper alone; it keeps error() from being called on a
    // result that holds a value, and the calling test goes on.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, message);
    ASSERT_TRUE(parsed.error().position);
    EXPECT_EQ(*parsed.error().position, (TomlError::Position{line, column}));
    const auto read = read_document(text, read_any);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
}

TEST(TomlBounds, DocumentSize) {
    // The trailing # opens a comment, so the padding changes the byte count and nothing else. The
    // head is 12 bytes long, which leaves the bound minus 12 for the x characters.
    const std::string head = "name = \"n\"\n#";
    std::string at_limit = head + std::string(limits::toml_document_bytes - head.size(), 'x');
    EXPECT_TRUE(read_document(at_limit, read_any)) << "a document of exactly the bound reads";
    // One more byte inside the same comment: size is the only thing that differs from the text
    // that has just been read.
    at_limit += 'x';
    const auto over = read_document(at_limit, read_any);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), fmt::format("the TOML document is {} bytes, more than the {} allowed",
                                               limits::toml_document_bytes + 1, limits::toml_document_bytes));
    EXPECT_FALSE(parse_toml_value(at_limit));
}

TEST(TomlBounds, KeyParts) {
    const std::string key_msg =
        fmt::format("a dotted key or table header has more than {} parts", limits::toml_key_parts);
    const std::size_t n = limits::toml_key_parts;
    // every way a key gets parts; {} is the key, and the part past the bound
    // stands at the given column
    struct Form {
        // The shape is a fmt format string, so literal braces are doubled: {{ {} = 1 }} comes out
        // as { key = 1 }.
        std::string_view shape;  // the key goes where {} is
        std::string_view part, sep;
        // first_column is where the key begins, counted from 1, and part_width is the length of
        // one part plus one separator. For b joined by a spaced dot that is 1 + 3 = 4.
        std::uint32_t first_column, part_width;
    };
    // The quoted part "q.r" is five characters and its inner dot does not split it, so with the
    // separator its width is 6. In the inline table row the key begins after the six characters of
    // "x = { ", at column 7.
    const std::vector<Form> forms = {
        {"[{}]\nx = 1", "a", ".", 2, 2},
        {"[[{}]]\nx = 1", "a", ".", 3, 2},
        {"{} = 1", "a", ".", 1, 2},
        {"{} = 1", "\"q.r\"", ".", 1, 6},
        {"{} = 1", "b", " . ", 1, 4},
        {"x = {{ {} = 1 }}", "c", ".", 7, 2},
        {"x = [{{ {} = 1 }}]", "c", ".", 8, 2},
    };
    for (const Form& f : forms) {
        const std::string ok = fmt::format(fmt::runtime(f.shape), repeat(f.part, n, f.sep));
        SCOPED_TRACE(ok);
        // The streamed operand is evaluated only when the expectation fails, so error() is not
        // called on a successful parse.
        EXPECT_TRUE(parse_toml_value(ok)) << parse_toml_value(ok).error().text();
        const std::string over = fmt::format(fmt::runtime(f.shape), repeat(f.part, n + 1, f.sep));
        // The first n parts take n * part_width columns, so part n + 1 begins right after them.
        // With a bound of 4, the [a.a...] form would be refused at 2 + 4 * 2 = column 10.
        expect_refused(over, key_msg, 1, f.first_column + std::uint32_t(n) * f.part_width);
    }
}

TEST(TomlBounds, Nesting) {
    const std::string msg =
        fmt::format("arrays and inline tables are nested deeper than {}", limits::toml_nesting);
    // The mixed case below opens one array, then three levels per repeated line. It expects the
    // refusal at column 1, which holds when the bound leaves remainder 1 on division by 3: with
    // 64, the outer array and 21 lines make 64 levels, and the first bracket of the next line is
    // the 65th.
    const std::size_t n = limits::toml_nesting;
    EXPECT_TRUE(parse_toml_value("x = " + repeat("[", n) + repeat("]", n)));
    // "x = " fills four columns, so the first bracket is at column 5 and bracket n + 1 at 5 + n.
    // The inline table case below moves five columns per level, the length of "{a = ".
    expect_refused("x = " + repeat("[", n + 1) + repeat("]", n + 1), msg, 1, 5 + std::uint32_t(n));
    EXPECT_TRUE(parse_toml_value("x = " + repeat("{a = ", n) + "1" + repeat("}", n)));
    expect_refused("x = " + repeat("{a = ", n + 1) + "1" + repeat("}", n + 1), msg, 1,
                   5 + 5 * std::uint32_t(n));
    // mixed, over several lines of a multi-line array
    expect_refused("\nx = [\n" + repeat("[{a = [\n", n / 3 + 1) + "1", msg, 2 + std::uint32_t(n / 3) + 1, 1);
    // closed brackets do not count, and headers are no arrays
    std::string flat = "x = [[1], [2], {a = [3]}]\n";
    // Each turn appends a new element to t and closes its value at depth two. A scan that counted
    // openings without closings would reach 400 on the values alone.
    for (int i = 0; i < 200; ++i)
        flat += fmt::format("[[t]]\ny{} = [[{}]]\n", i, i);
    EXPECT_TRUE(parse_toml_value(flat)) << parse_toml_value(flat).error().text();
}

TEST(TomlBounds, StringsAndCommentsAreNotCounted) {
    const std::string dots = repeat("a", 100, ".");
    // This makes 200 openers with no closer, so counting them inside a string or comment would
    // leave the depth raised for the rest of the text.
    const std::string open = repeat("[{", 100);
    const std::vector<std::string> texts = {
        fmt::format("s = \"{}{}\"", dots, open),
        fmt::format("s = '{}{}'", dots, open),
        fmt::format("s = \"\"\"\n{}\n\\\"\"\"{}\n\"\"\"\"\"", dots,
                    open),  // an escaped quote run, two trailing quotes
        fmt::format("s = '''\n{}''{}\n'''''", dots, open),
        fmt::format("# {}{}\ns = 1", dots, open),
        fmt::format("\"{}\" = 1", dots),  // one quoted part holding dots
        fmt::format("s = \"\\\"{}\\\\\"", open),
        "x = [\n  # [[[[ {{{{\n  1, # ]]]\n  \"[\", '{',\n]",
        fmt::format("f = [{}]", repeat("1.5", 300, ", ")),
        "d = 1979-05-27T07:32:00.999999Z\nt = 07:32:00.5",
    };
    for (const auto& t : texts)
        EXPECT_TRUE(parse_toml_value(t)) << t << "\n" << parse_toml_value(t).error().text();
}

TEST(TomlBounds, FarPastTheBoundsIsRefusedNotACrash) {
    const std::size_t huge = 150'000;  // these crash the TOML library when it is handed them
    // The first two texts are well-formed TOML, so only a bound can refuse them. The other three
    // never close their brackets; the last opens two levels per copy, 75,000 in all.
    const std::vector<std::string> texts = {
        "[" + repeat("a", huge, ".") + "]",
        repeat("b", huge, ".") + " = 1",
        "x = " + repeat("[", huge),
        "x = " + repeat("{a=", huge),
        "x = { " + repeat("{ a.b = [", huge / 4),
    };
    for (const auto& t : texts) {
        // Only the refusal is checked, not which message it carries; the other half of the test is
        // that the process is still running afterwards.
        EXPECT_FALSE(parse_toml_value(t));
        EXPECT_FALSE(read_document(t, read_any));
    }
}

// A manifest-like document that every mutation starts from.
constexpr std::string_view corpus = R"(name = "fuzz"
tags = ["a", "b.c", 'd[e']
kind = { shell = {} }
# a comment with [brackets] and {braces}
[caps.open]
args = ["path"]
require_approval = "always"
class_key = "files"
[caps.close]
[strings]
motd = """
multi "line" \""" text
"""
nested.deep.key = [1, 2.5, 1979-05-27T07:32:00Z, { x = 'y' }]
[[strings.list]]
v = true
)";

// Tells a reader's refusal from one by the parser or the bounds scan, by how the message begins.
// The mutation test relies on this list: a reader message with a new opening would be taken for a
// parse failure there.
bool is_reader_error(std::string_view m) {
    for (std::string_view p : {"missing field", "invalid ", "unknown variant", "wanted ", "expected "})
        if (m.starts_with(p)) return true;
    return false;
}

bool has_raw_control(const std::string& s) {
    // The loop variable is unsigned because, where char is signed, the bytes of a UTF-8 letter
    // such as é would be negative and pass the < 0x20 test. Newline and tab are let through, since
    // a report spans several lines.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    return false;
}

TEST(TomlBounds, MutatedManifestsReadOrFailCleanly) {
    // If the unmutated corpus did not read, the rounds below would mostly exercise failures and
    // prove little.
    ASSERT_TRUE(read_document(corpus, read_any)) << read_document(corpus, read_any).error().text();
    // Mostly TOML punctuation, plus edge values: \xff never occurs in valid UTF-8, and
    // 9223372036854775808 is one more than a signed 64-bit integer holds.
    const std::vector<std::string_view> pieces = {
        ".",
        "a.",
        "[",
        "]",
        "{",
        "}",
        "[[",
        "]]",
        "\"",
        "'",
        "'''",
        "\"\"\"",
        "\\",
        "#",
        "=",
        "\n",
        ",",
        " ",
        "\x1b",
        "\xff",
        "1979-05-27",
        "-1",
        "9223372036854775808",
        "{a=",
        "[a.b.",
        "é",
    };
    std::mt19937 rng(20261217);
    // Draws from 0 to n - 1, so n must not be 0, where n - 1 would wrap around. The text below
    // cannot run empty: four edits erase at most 4 * 11 = 44 bytes, fewer than the corpus has.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 3000; ++round) {
        std::string text(corpus);
        const int edits = 1 + int(pick(4));
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size. insert and erase accept that, while the overwrite
            // has no byte to replace there and checks first.
            const std::size_t at = pick(text.size() + 1);
            switch (pick(5)) {
                case 0:
                    text.insert(at, pieces[pick(pieces.size())]);
                    break;
                case 1:
                    text.erase(at, pick(12));
                    break;
                case 2:
                    if (at < text.size()) text[at] = char(pick(256));
                    break;
                case 3:
                    text.insert(at, repeat(pieces[pick(pieces.size())], 1 + pick(120)));
                    break;
                default:
                    // substr returns a copy, so inserting a piece of the text into itself does not
                    // read from a buffer that is being moved.
                    text.insert(at, text.substr(pick(text.size()), pick(40)));
                    break;
            }
        }
        SCOPED_TRACE(text);
        const auto from_text = read_document(text, read_any);
        if (!from_text) {
            const TomlError& err = from_text.error();
            EXPECT_FALSE(err.message.empty());
            if (err.position) {
                EXPECT_GE(err.position->line, 1u);
                EXPECT_GE(err.position->column, 1u);
                EXPECT_GE(err.caret_count, 1u);
            }
            EXPECT_FALSE(has_raw_control(err.text())) << err.text();
        }
        // the value tree parses exactly when the text got as far as the readers
        const auto tree = parse_toml_value(text);
        // error() is reached only when from_text holds no record. A reader's message means the
        // text had already parsed, so the tree must exist; any other message means the tree must
        // be refused too.
        EXPECT_EQ(bool(tree), from_text || is_reader_error(from_text.error().message));
        if (tree) {
            const auto from_tree = read_value_tree(*tree, read_any);
            if (!from_tree) {
                EXPECT_FALSE(has_raw_control(from_tree.error().text()));
            }
            // the roads may differ on date-times and surplus elements, never on a record both read
            if (from_tree && from_text) {
                // Compared field by field, as Any declares no equality operator.
                EXPECT_EQ(from_tree->name, from_text->name);
                EXPECT_EQ(from_tree->tags, from_text->tags);
                EXPECT_EQ(from_tree->caps, from_text->caps);
                EXPECT_EQ(from_tree->strings, from_text->strings);
                EXPECT_EQ(from_tree->kind, from_text->kind);
            }
        }
    }
}

// Well-formed documents up to the bounds: the scan must never refuse one.
class DocumentMaker {
  public:
    explicit DocumentMaker(unsigned seed) : rng_(seed) {}

    std::string make() {
        std::string doc;
        const std::size_t lines = 1 + pick(12);
        for (std::size_t i = 0; i < lines; ++i) {
            // The + 1 makes the bound itself a possible depth, so documents exactly at the limit
            // are drawn as well. The part counts below run from 1 to their bound in the same way.
            const std::size_t depth = pick(limits::toml_nesting + 1);
            if (pick(3) == 0) {
                // The line index in the first part keeps keys from colliding: a repeated table or
                // key would be refused for a reason this test is not about.
                doc += "[" + key(fmt::format("h{}", i), 1 + pick(limits::toml_key_parts)) + "]\n";
                doc += "v = " + value(depth) + "\n";
            } else {
                doc += key(fmt::format("k{}", i), 1 + pick(limits::toml_key_parts)) + " = " + value(depth) +
                       "\n";
            }
            if (pick(4) == 0) doc += "# " + text() + " [[ {{\n";
        }
        return doc;
    }

  private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string text() {
        // No bit holds a quote, a backslash or a newline, so the result fits unescaped into basic
        // and literal strings, quoted key parts and comments.
        static const std::vector<std::string_view> bits = {"a.b.c", "[", "]]", "{", "}",
                                                           "#",     "=", "é",  "x", " "};
        std::string s;
        for (std::size_t i = pick(8); i > 0; --i)
            s += bits[pick(bits.size())];
        return s;
    }

    // `first` and then parts up to `parts` in all; bare, quoted, and spaced dots
    std::string key(std::string first, std::size_t parts) {
        std::string k = first;
        for (std::size_t p = 1; p < parts; ++p) {
            k += pick(4) == 0 ? " . " : ".";
            // The quoted form puts dots and brackets inside one part, so the part count stays
            // exact although the text holds more dots.
            k += pick(3) == 0 ? fmt::format("\"q.{}[{}]\"", p, text()) : fmt::format("p{}", p);
        }
        return k;
    }

    // a value whose arrays and inline tables nest exactly `depth` deep
    std::string value(std::size_t depth) {
        if (depth == 0) {
            switch (pick(7)) {
                case 0:
                    return "1";
                case 1:
                    return "-2.5e3";
                case 2:
                    // Ends in an escaped quote followed by the closing one, so a scan that ignored
                    // the backslash would leave the string too early.
                    return "\"" + text() + "\\\"\"";
                case 3:
                    return "'" + text() + "'";
                case 4:
                    return "\"\"\"\n" + text() + "\n\"\"\"";
                case 5:
                    return "1979-05-27T07:32:00.5Z";
                default:
                    return "true";
            }
        }
        // Either branch adds one level and recurses with depth - 1, so the nesting comes out
        // exact: value(2) might be [{ i = 1 }, 2].
        if (pick(2) == 0) return "[" + value(depth - 1) + ", 2]";
        return "{ " + key("i", 1 + pick(4)) + " = " + value(depth - 1) + " }";
    }

    // All draws advance this one engine, so adding or moving a pick() changes the documents that
    // follow for the same seed.
    std::mt19937 rng_;
};

TEST(TomlBounds, WellFormedDocumentsWithinTheBoundsAreNotRefused) {
    DocumentMaker maker(7);
    for (int i = 0; i < 400; ++i) {
        const std::string doc = maker.make();
        const auto parsed = parse_toml_value(doc);
        EXPECT_TRUE(parsed) << doc << "\n" << parsed.error().text();
    }
}

}  // namespace

}  // namespace vyn::runtime::manifest
