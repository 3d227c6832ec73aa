// The field tables of command records: the one generic reader reads every
// member type the records use, and a table and a definition that disagree
// are caught when the record is read, in both directions. (A definition that
// names a member its record's table lacks does not compile at all.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyn/cli/core/fields.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {
namespace {

using Kind = ParseError::Kind;

std::expected<std::uint32_t, std::string> even_number(std::string_view text) {
    if (text == "2" || text == "4") return static_cast<std::uint32_t>(text[0] - '0');
    return std::unexpected("not an even digit: " + std::string(text));
}

struct Part {
    std::optional<std::string> token;
    static constexpr auto fields() { return std::tuple{field("token", &Part::token)}; }
};

struct Every {
    std::string name;
    std::optional<std::string> note;
    std::filesystem::path dir;
    std::optional<std::filesystem::path> file;
    bool on = false;
    std::uint32_t count = 0;
    std::optional<std::uint64_t> after;
    std::vector<std::string> words;
    std::vector<std::filesystem::path> paths;
    std::uint32_t even = 0;
    Part part;
    int untouched = 7;  // in no table: keeps its initialiser
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Every::name),   field("note", &Every::note),
            field("dir", &Every::dir),     field("file", &Every::file),
            field("on", &Every::on),       field("count", &Every::count),
            field("after", &Every::after), field("words", &Every::words),
            field("paths", &Every::paths), field_as("even", &Every::even, even_number),
            flatten(&Every::part),
        };
    }
};

Command every_command() {
    Command cmd("every");
    cmd.arg(positional(&Every::name).required())
        .arg(option(&Every::note))
        .arg(option(&Every::dir).required())
        .arg(option(&Every::file))
        .arg(flag(&Every::on))
        .arg(option(&Every::count).default_value("3"))
        .arg(option(&Every::after))
        .arg(option(&Every::words).repeatable())
        .arg(option(&Every::paths).repeatable())
        .arg(option(&Every::even).default_value("2"))
        .arg(option(&Part::token));
    return cmd;
}

std::expected<Matches, ParseError> parse(Command cmd, const std::vector<std::string>& words) {
    Command root("app");
    root.subcommand(std::move(cmd));
    build_command_tree(root);
    auto parsed = parse_command_line(root, words);
    if (!parsed) return std::unexpected(parsed.error());
    auto sub = parsed->take_subcommand();
    return std::move(sub->second);
}

TEST(FieldTable, ReadsEveryMemberTypeByItsTable) {
    auto m = parse(every_command(), {"every",
                                     "n",
                                     "--note",
                                     "hi",
                                     "--dir",
                                     "d",
                                     "--file",
                                     "f",
                                     "--on",
                                     "--count",
                                     "12",
                                     "--after",
                                     "18446744073709551615",
                                     "--words",
                                     "a",
                                     "--words",
                                     "b",
                                     "--paths",
                                     "p",
                                     "--even",
                                     "4",
                                     "--token",
                                     "t"});
    ASSERT_TRUE(m) << m.error().message;
    auto r = read_record<Every>(*m);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->note, "hi");
    EXPECT_EQ(r->dir, "d");
    EXPECT_EQ(r->file, std::filesystem::path("f"));
    EXPECT_TRUE(r->on);
    EXPECT_EQ(r->count, 12u);
    EXPECT_EQ(r->after, 18446744073709551615ull);
    EXPECT_EQ(r->words, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->paths, (std::vector<std::filesystem::path>{"p"}));
    EXPECT_EQ(r->even, 4u);
    EXPECT_EQ(r->part.token, "t");
    EXPECT_EQ(r->untouched, 7);

    auto bare = parse(every_command(), {"every", "n", "--dir", "d"});
    ASSERT_TRUE(bare);
    auto d = read_record<Every>(*bare);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->note, std::nullopt);
    EXPECT_EQ(d->file, std::nullopt);
    EXPECT_FALSE(d->on);
    EXPECT_EQ(d->count, 3u);
    EXPECT_EQ(d->after, std::nullopt);
    EXPECT_TRUE(d->words.empty());
    EXPECT_EQ(d->even, 2u);
    EXPECT_EQ(d->part.token, std::nullopt);
}

// A hook's refusal is the value's error, and of several failures the first
// field in the table's order is reported.
TEST(FieldTable, FailuresComeInTableOrder) {
    auto odd = parse(every_command(), {"every", "n", "--dir", "d", "--even", "3"});
    ASSERT_TRUE(odd);
    auto r = read_record<Every>(*odd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::ValueValidation);
    EXPECT_EQ(r.error().message, "not an even digit: 3");

    // A result made by hand, as a definition that drifted would hand over.
    Matches none;
    auto missing = read_record<Every>(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::MissingRequiredArgument);
    EXPECT_EQ(missing.error().message, "the following required argument was not provided: name");
}

struct Probe {
    std::optional<std::string> known;
    std::optional<std::string> extra;
    static constexpr auto fields() {
        return std::tuple{field("known", &Probe::known), field("extra", &Probe::extra)};
    }
};
struct Narrow {
    std::optional<std::string> known;
    static constexpr auto fields() { return std::tuple{field("known", &Narrow::known)}; }
};

// The table names a field the definition does not declare, and the
// definition declares an argument the table does not read: both throw when
// the record is read, whatever the line gave.
TEST(FieldTable, TableAndDefinitionThatDisagreeThrow) {
    const Command declares_less = Command("probe").arg(option(&Narrow::known));
    auto m = parse(declares_less, {"probe", "--known", "x"});
    ASSERT_TRUE(m);
    try {
        (void)read_record<Probe>(*m);
        ADD_FAILURE() << "a table field the definition lacks read as absent";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the reader of `probe` takes `extra`, which its definition does not declare");
    }

    const Command declares_more = Command("probe").arg(option(&Probe::known)).arg(option(&Probe::extra));
    auto given = parse(declares_more, {"probe", "--known", "x", "--extra", "y"});
    ASSERT_TRUE(given);
    try {
        (void)read_record<Narrow>(*given);
        ADD_FAILURE() << "an argument the table lacks was dropped unread";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(
            e.what(),
            "the definition of `probe` declares `extra`, which its record's field table does not read");
    }
    // Only a value left over betrays it: the test that reads every command
    // gives every argument.
    auto absent = parse(declares_more, {"probe", "--known", "x"});
    ASSERT_TRUE(absent);
    EXPECT_TRUE(read_record<Narrow>(*absent));

    // The definition's ids come from the table.
    EXPECT_EQ(option(&Probe::extra).id, "extra");
    EXPECT_EQ(option(&Probe::extra).long_name, "extra");
}

}  // namespace
}  // namespace vyn::cli
