// The three small records whose readers stand on their own: the now-signal
// spec, a shell capability and the idle translation binary, in table and
// array form, from text and from a value tree.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/idle_translation_binary.hpp"
#include "vyn/runtime/manifest/now_signal.hpp"
#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/shell_capability.hpp"

namespace vyn::runtime::manifest {

namespace {

// Holds each record under a key, as its section does.
struct Holder {
    std::optional<NowSignalSpec> now_signal;
    std::optional<ShellCapability> cap;
    std::optional<IdleTranslationBinary> idle;
    friend bool operator==(const Holder&, const Holder&) = default;
};
constexpr auto holder_keys = std::to_array<std::string_view>({"now_signal", "cap", "idle"});

}  // namespace

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template. It also has to come before read_holder, whose read_record<Holder>
// call is the first use of it.
template <>
struct RecordDecl<Holder> {
    static constexpr std::string_view name = "Holder";
    static constexpr auto& keys = holder_keys;
    // Wrapping each reader in an optional form lets a case name one key and leave the other two
    // members empty, which is the value the builders below expect.
    static constexpr auto fields = std::tuple{
        field("now_signal", &Holder::now_signal, form::optional(form::with(read_now_signal_spec)),
              default_empty),
        field("cap", &Holder::cap, form::optional(form::with(read_shell_capability)), default_empty),
        field("idle", &Holder::idle, form::optional(form::with(read_idle_translation_binary)), default_empty),
    };
};

namespace record_cases {
namespace {

Read<Holder> read_holder(const Value& v) {
    return read_record<Holder>(v);
}

// Names the road a case takes: Text goes through read_document, Tree through parse_toml_value and
// read_value_tree. A single road is chosen where the two differ, as for a now_signal array with a
// fourth element.
enum class On { Both, Text, Tree };

struct Case {
    std::string toml;
    On on;
    std::variant<Holder, std::string> want;  // the record, or the error message
};

// Runs one case on one road. Errors are compared by message alone rather than by text(), so one
// expected string serves both roads.
void check(const Case& c, bool text_road) {
    SCOPED_TRACE(c.toml + (text_road ? " (text)" : " (value tree)"));
    std::expected<Holder, TomlError> got;
    if (text_road) {
        got = read_document(c.toml, read_holder);
    } else {
        // The tree road parses first, so its case text must be well-formed TOML; a syntax error
        // ends the check here and is not compared with the expected message.
        auto tree = parse_toml_value(c.toml);
        ASSERT_TRUE(tree) << tree.error().text();
        got = read_value_tree(*tree, read_holder);
    }
    if (const auto* want = std::get_if<Holder>(&c.want)) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, *want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, std::get<std::string>(c.want));
    }
}

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        if (c.on != On::Tree) check(c, true);
        if (c.on != On::Text) check(c, false);
    }
}

// These three builders set one record and leave the others empty, so the comparison also fails if
// a reader fills a key the case does not name.
Holder spec(NowSignalSpec s) {
    Holder h;
    h.now_signal = std::move(s);
    return h;
}
Holder cap(ShellCapability c) {
    Holder h;
    h.cap = std::move(c);
    return h;
}
Holder idle(IdleTranslationBinary b) {
    Holder h;
    h.idle = std::move(b);
    return h;
}

TEST(NowSignalSpec, Reads) {
    // The array form gives only, without and max_lines by position, so [["plan"], [], 3] sets
    // max_lines to 3. The unknown key limit is passed over, and category names are not checked. A
    // fourth element is ignored from text but refused from a value tree.
    run({
        {"[now_signal]", On::Both, spec({})},
        {"now_signal = []", On::Both, spec({})},
        {"now_signal = [[\"plan\"], [], 3]", On::Both, spec({{"plan"}, {}, 3})},
        {"[now_signal]\nonly = [\"plan\", \"not-a-category\"]\nwithout = [\"plan\"]\nmax_lines = 0", On::Both,
         spec({{"plan", "not-a-category"}, {"plan"}, 0})},
        {"[now_signal]\nlimit = 5\nmax_lines = 2", On::Both, spec({{}, {}, 2})},
        {"[now_signal]\nmax_lines = -1", On::Both, "invalid value: integer `-1`, expected usize"},
        {"[now_signal]\nmax_lines = \"3\"", On::Both, "invalid type: string \"3\", expected usize"},
        {"[now_signal]\nonly = \"plan\"", On::Both, "invalid type: string \"plan\", expected a sequence"},
        {"[now_signal]\nwithout = [\"a\", 1]", On::Both, "invalid type: integer `1`, expected a string"},
        {"now_signal = [[], [], 1, \"more\"]", On::Text, spec({{}, {}, 1})},
        {"now_signal = [[], [], 1, \"more\"]", On::Tree,
         "invalid length 4, expected fewer elements in array"},
        {"now_signal = true", On::Both, "invalid type: boolean `true`, expected struct NowSignalSpec"},
    });
}

TEST(ShellCapability, Reads) {
    // The array order is args, require_approval, class_key. An enumeration may be a word or a
    // one-key table, so { remembered = {} } equals "remembered"; the words are case-sensitive, and
    // `Always` is refused.
    run({
        {"[cap]", On::Both, cap({})},
        {"cap = [[\"a\", \"b\"], \"always\"]", On::Both, cap({{"a", "b"}, ShellApproval::Always, {}})},
        {"cap = [[], { remembered = {} }, \"dev\"]", On::Both, cap({{}, ShellApproval::Remembered, "dev"})},
        {"[cap]\nargs = [\"x\"]\nclass_key = \"c\"\nrequire_approval = \"remembered\"", On::Both,
         cap({{"x"}, ShellApproval::Remembered, "c"})},
        {"[cap]\nrequire_approval = \"Always\"", On::Both,
         "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
        {"cap = \"x\"", On::Both, "invalid type: string \"x\", expected struct ShellCapability"},
        {"cap = [\"x\"]", On::Both, "invalid type: string \"x\", expected a sequence"},
        {"cap = [[], \"none\", \"k\", 0]", On::Tree, "invalid length 4, expected fewer elements in array"},
    });
}

TEST(IdleTranslationBinary, Reads) {
    // A one-element array sets command and leaves path empty; the expected values also list
    // command first. The unknown timeout_ms is passed over.
    run({
        {"[idle]", On::Both, idle({})},
        {"idle = []", On::Both, idle({})},
        {"idle = [\"run {adapter_dir}/tr\"]", On::Both, idle({"run {adapter_dir}/tr", {}})},
        // both keys read; that only one may be set is validation's rule
        {"[idle]\npath = \"tr\"\ncommand = \"tr --x\"\ntimeout_ms = 5", On::Both, idle({"tr --x", "tr"})},
        {"idle = 5", On::Both, "invalid type: integer `5`, expected struct IdleTranslationBinary"},
        {"[idle]\ncommand = [\"tr\"]", On::Both, "invalid type: sequence, expected a string"},
    });
}

}  // namespace
}  // namespace record_cases

}  // namespace vyn::runtime::manifest
