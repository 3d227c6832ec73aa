// The argument parser on a small tree that exercises every behaviour the
// command definitions rely on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/cli/core/help.hpp"
#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/core/reader.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::cli {
namespace {

using Kind = ParseError::Kind;

// Accepts digits and hands the text back unchanged, so a parsed value is still a string. The empty
// text needs its own test because find_first_not_of returns npos for it, just as it does for all
// digits. The error string ends up at the tail of the parser's message, after the argument's
// display name.
std::expected<std::string, std::string> small_count(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("not a count");
    return std::string(text);
}

// Names given here are lookup keys. On the command line an underscore becomes a hyphen, so
// "idle_only" is typed --idle-only but still read back with take_flag or take_value under the
// underscore spelling.
Command test_tree() {
    Command root("app");
    // "opt" declares a second flag with this same name, which lets the tests tell the global value
    // on the root matches from a local one on the subcommand.
    root.arg(flag("json").global().help("Machine output"));
    // The exclusion is declared on idle_only alone, and the tests expect it to hold in both
    // orders. "secret_code" is typed --code because of long_form, while its key stays as declared.
    root.subcommand(
        Command("send")
            .arg(positional("target").required().help("Who"))
            .arg(option("from").help("Sender"))
            .arg(flag("idle_only").conflicts_with("active_only").help("Idle"))
            .arg(flag("active_only").hidden_alias("deferred").help("Active"))
            .arg(flag("seal").help("Seal"))
            .arg(option("subnet").requires_arg("seal").help("Subnet"))
            .arg(option("attachment").value_name("PATH").repeatable().help("Attach"))
            .arg(option("secret_code").long_form("code").secret().value_parser(small_count).help("Code"))
            .arg(option("count").value_parser(small_count).default_value("30").help("Count"))
            .arg(flag("internal").hidden().help("Not shown"))
            .arg(option("dir").path().help("A path"))
            .about("Send a thing")
            .long_about("Send a thing.\n\nMore words."));
    // This group takes no positional, so an unknown word after it can be nothing but a misspelt
    // subcommand. The option lets a test tell a bare "group" from one that was given something but
    // still lacks its subcommand.
    root.subcommand(Command("group")
                        .subcommand(Command("leaf").arg(positional("x").help("X")).about("A leaf"))
                        .subcommand(Command("secret").hidden().about("Hidden leaf"))
                        .subcommand_required()
                        .arg(option("adapter").help("Adapter"))
                        .about("A required group"));
    // The bare target competes with the subcommand name for the same word. The subnet option
    // splits on commas without being marked repeatable.
    root.subcommand(Command("opt")
                        .subcommand(Command("list").about("List"))
                        .arg(positional("target").help("Bare target"))
                        .arg(flag("json").help("Own json"))
                        .arg(option("subnet").split_on(',').help("Subnets"))
                        .visible_alias("alias")
                        .hidden_alias("quiet")
                        .about("An optional group"));
    root.subcommand(Command("upd")
                        .subcommand(Command("apply").about("Apply"))
                        .arg(flag("core_only").short_form('c').help("Core"))
                        .args_conflict_with_subcommands()
                        .about("Update"));
    root.subcommand(Command("cmd")
                        .arg(positional("name").required().help("Name"))
                        .arg(positional("op").trailing().help("Op"))
                        .arg(option("owner").help("Owner"))
                        .about("Trailing"));
    root.subcommand(Command("allow")
                        .arg(option("node").value_name("NODE").required_unless("all").help("Node"))
                        .arg(flag("all").help("All"))
                        .about("Required unless"));
    root.version("1.2.3").about("The app");
    // Runs after the last subcommand, the version and the about text are attached, so the step
    // sees the complete tree. The parsing tests in this file call it before parse_command_line.
    build_command_tree(root);
    return root;
}

// googletest constructs a new fixture for each test, so every test parses against its own freshly
// built tree.
struct Fixture : ::testing::Test {
    Command root = test_tree();
    std::expected<Matches, ParseError> parse(std::vector<std::string> words) {
        return parse_command_line(root, words);
    }
    // Returns the error of a line that must not parse. Help and version requests also arrive as
    // errors, so the tests use this for them too. If the line parses after all, the non-fatal
    // expectation marks the test failed and a "(parsed)" placeholder is returned, because error()
    // may not be read from an expected that holds a value.
    ParseError fails(std::vector<std::string> words) {
        auto r = parse(words);
        EXPECT_FALSE(r.has_value()) << ::testing::PrintToString(words);
        return r ? ParseError{Kind::UnknownArgument, "(parsed)", {}, {}} : r.error();
    }
};

TEST_F(Fixture, HelpShortAndLongDiffer) {
    ParseError s = fails({"send", "-h"});
    ParseError l = fails({"send", "--help"});
    EXPECT_EQ(s.kind, Kind::DisplayHelp);
    EXPECT_EQ(l.kind, Kind::DisplayHelp);
    EXPECT_EQ(s.exit_code(), 0);
    // The newline right after "thing" identifies the short text: the long text has a full stop
    // there, so this search could not succeed on the long about alone.
    EXPECT_NE(s.message.find("Send a thing\n"), std::string::npos);
    EXPECT_EQ(s.message.find("More words."), std::string::npos);
    EXPECT_NE(l.message.find("Send a thing.\n\nMore words."), std::string::npos);
    EXPECT_NE(s.message.find("(see more with '--help')"), std::string::npos);
    // Hidden flags and hidden aliases stay out of every help.
    for (const auto& text : {s.message, l.message}) {
        EXPECT_EQ(text.find("--internal"), std::string::npos);
        EXPECT_EQ(text.find("--deferred"), std::string::npos);
        EXPECT_NE(text.find("--json"), std::string::npos);  // the global flag is listed
    }
}

TEST_F(Fixture, HelpSubcommandOnEveryGroup) {
    ParseError root_help = fails({"help"});
    EXPECT_EQ(root_help.kind, Kind::DisplayHelp);
    EXPECT_NE(root_help.message.find("The app"), std::string::npos);
    // The help word produces the long form, as --help does, which is why the second paragraph of
    // the about text is expected here.
    ParseError send_help = fails({"help", "send"});
    EXPECT_NE(send_help.message.find("More words."), std::string::npos);
    // Words after "help" are resolved from the group where it appears, so "leaf" is named without
    // repeating "group".
    ParseError leaf_help = fails({"group", "help", "leaf"});
    EXPECT_NE(leaf_help.message.find("A leaf"), std::string::npos);
    EXPECT_EQ(fails({"help", "nope"}).kind, Kind::InvalidSubcommand);
    // Commands without subcommands have no help subcommand: "help" is a value.
    auto m = parse({"send", "help"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand_matches()->take_value("target"), "help");
}

TEST_F(Fixture, VersionOnRootOnly) {
    ParseError v = fails({"--version"});
    EXPECT_EQ(v.kind, Kind::DisplayVersion);
    EXPECT_EQ(v.message, "app 1.2.3\n");
    EXPECT_EQ(fails({"-V"}).kind, Kind::DisplayVersion);
    // "bob" fills the required target, leaving the version flag as the one thing wrong with this
    // line.
    EXPECT_EQ(fails({"send", "bob", "--version"}).kind, Kind::UnknownArgument);
}

TEST_F(Fixture, RequiredGroupShowsHelpOnlyWhenBare) {
    ParseError bare = fails({"group"});
    // A bare group has its own kind, separate from a help request, yet still exits with 0. Adding
    // --adapter turns the same omission into a usage error with exit code 2.
    EXPECT_EQ(bare.kind, Kind::DisplayHelpOnMissing);
    EXPECT_EQ(bare.exit_code(), 0);
    EXPECT_NE(bare.message.find("A required group"), std::string::npos);
    EXPECT_EQ(bare.message.find("secret"), std::string::npos);  // hidden subcommand not listed
    ParseError with_option = fails({"group", "--adapter", "x"});
    EXPECT_EQ(with_option.kind, Kind::MissingSubcommand);
    EXPECT_EQ(with_option.exit_code(), 2);
    // A hidden subcommand still parses.
    auto m = parse({"group", "secret"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand_matches()->subcommand_name(), "secret");
}

TEST_F(Fixture, VisibleAliasReportsCanonicalName) {
    auto m = parse({"alias", "list"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand_name(), "opt");
    EXPECT_EQ(m->subcommand_matches()->subcommand_name(), "list");
    ParseError help = fails({"--help"});
    EXPECT_NE(help.message.find("An optional group [aliases: alias]"), std::string::npos);
    // The subcommand and the target of "opt" are both optional, so the alias alone is a complete
    // command line. It resolves to the canonical name just as the visible alias does; the
    // difference lies in the help listing.
    auto hidden = parse({"quiet"});
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->subcommand_name(), "opt");
    EXPECT_EQ(help.message.find("quiet"), std::string::npos);
}

TEST_F(Fixture, ArgsConflictWithSubcommands) {
    // Once -c has been read, "apply" is no longer looked up as a subcommand, and with no
    // positional to take it the word is reported as an unknown argument. Each of the two is
    // accepted without the other.
    EXPECT_EQ(fails({"upd", "-c", "apply"}).kind, Kind::UnknownArgument);
    EXPECT_TRUE(parse({"upd", "apply"}));
    auto m = parse({"upd", "-c"});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->subcommand_matches()->take_flag("core_only").value());
}

// The global flag is read from the top-level matches wherever it was typed. The subcommand's own
// flag of the same name keeps a separate value: {"opt", "--json"} sets the inner one and leaves
// the outer false, while {"--json", "opt"} does the reverse.
TEST_F(Fixture, GlobalFlagAtAnyDepthAndLocalWins) {
    for (std::vector<std::string> words : {std::vector<std::string>{"--json", "group", "leaf"},
                                           {"group", "--json", "leaf"},
                                           {"group", "leaf", "--json"}}) {
        auto m = parse(words);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_TRUE(m->take_flag("json").value());
    }
    auto local = parse({"opt", "--json"});
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->take_flag("json").value());
    EXPECT_TRUE(local->subcommand_matches()->take_flag("json").value());
    auto root_level = parse({"--json", "opt"});
    ASSERT_TRUE(root_level);
    EXPECT_TRUE(root_level->take_flag("json").value());
    EXPECT_FALSE(root_level->subcommand_matches()->take_flag("json").value());
}

TEST_F(Fixture, SubcommandNameWinsOverOptionalPositional) {
    // "list" could fill the optional target as well, but the subcommand match is tried first and
    // the target stays unset. "bob" matches no subcommand and so becomes the target.
    auto sub = parse({"opt", "list"});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->subcommand_matches()->subcommand_name(), "list");
    EXPECT_FALSE(sub->subcommand_matches()->contains("target"));
    auto target = parse({"opt", "bob"});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->subcommand_matches()->take_value("target"), "bob");
    EXPECT_FALSE(target->subcommand_matches()->subcommand_name());
    // Once the target is taken, a later word is no subcommand.
    EXPECT_EQ(fails({"opt", "bob", "list"}).kind, Kind::UnknownArgument);
    // A word that names no subcommand of a group without free positionals.
    ParseError e = fails({"group", "laef"});
    EXPECT_EQ(e.kind, Kind::InvalidSubcommand);
    // The suggestion is kept in its own field and not in the message, so callers compare it
    // separately.
    EXPECT_EQ(e.suggestion, "a similar subcommand exists: 'leaf'");
}

TEST_F(Fixture, TrailingVarArgTakesHyphenWords) {
    // "x" fills the name and "press" starts the trailing argument. From there every word is stored
    // as it stands, including the option name, the lone hyphen and even "--", which elsewhere ends
    // the options and is not stored.
    auto m = parse({"cmd", "x", "press", "--owner", "builder", "-", "--"});
    ASSERT_TRUE(m) << m.error().message;
    Matches& c = *m->subcommand_matches();
    EXPECT_EQ(c.take_value("name"), "x");
    EXPECT_EQ(c.take_values("op"), (std::vector<std::string>{"press", "--owner", "builder", "-", "--"}));
    EXPECT_FALSE(c.given("owner"));
    // The trailing argument has not started yet when --owner appears, so it is still parsed as an
    // option.
    auto before = parse({"cmd", "--owner", "o", "x", "a"});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->subcommand_matches()->take_value("owner"), "o");
    // The trailing argument is not required; without words it yields an empty list and no error.
    auto none = parse({"cmd", "x"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->subcommand_matches()->take_values("op").empty());
}

TEST_F(Fixture, ExclusionsBothWaysAndRequires) {
    // The second line puts active_only first, through its hidden alias. The message must still
    // print --active-only, so a conflict is reported by canonical name and not by the word that
    // was typed.
    for (auto words : {std::vector<std::string>{"send", "b", "--idle-only", "--active-only"},
                       {"send", "b", "--deferred", "--idle-only"}}) {
        ParseError e = fails(words);
        EXPECT_EQ(e.kind, Kind::ArgumentConflict);
        EXPECT_NE(e.message.find("--idle-only"), std::string::npos);
        EXPECT_NE(e.message.find("--active-only"), std::string::npos);
    }
    // The missing flag is the one to be named here, since adding --seal is what makes the same
    // line parse.
    ParseError needs = fails({"send", "b", "--subnet", "home"});
    EXPECT_EQ(needs.kind, Kind::MissingRequiredArgument);
    EXPECT_NE(needs.message.find("--seal"), std::string::npos);
    EXPECT_TRUE(parse({"send", "b", "--seal", "--subnet", "home"}));
}

TEST_F(Fixture, RequiredUnlessNamesTheMissingArgument) {
    ParseError e = fails({"allow"});
    EXPECT_EQ(e.kind, Kind::MissingRequiredArgument);
    // Options are shown with their value name in angle brackets. A required positional appears the
    // same way, as its upper-cased name, when "send" is given no target.
    EXPECT_NE(e.message.find("--node <NODE>"), std::string::npos);
    EXPECT_TRUE(parse({"allow", "--all"}));
    EXPECT_TRUE(parse({"allow", "--node", "n"}));
    ParseError positional = fails({"send"});
    EXPECT_NE(positional.message.find("<TARGET>"), std::string::npos);
}

TEST_F(Fixture, DefaultsAtParseTime) {
    auto m = parse({"send", "b"});
    ASSERT_TRUE(m);
    Matches& s = *m->subcommand_matches();
    // A default can be taken like a typed value, but given() still reports false, so code can tell
    // the two apart. An option without a default, such as from, yields an empty optional.
    EXPECT_EQ(s.take_value("count"), "30");
    EXPECT_FALSE(s.given("count"));
    EXPECT_FALSE(s.take_value("from"));
}

TEST_F(Fixture, RepeatableAndCommaSplitting) {
    auto m = parse({"send", "b", "--attachment", "a", "--attachment=b"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand_matches()->take_values("attachment"), (std::vector<std::string>{"a", "b"}));
    // The pieces of all occurrences are joined into one flat list in typing order: "x,y" followed
    // by "z" gives x, y, z. Splitting also permits repetition, which a plain option such as --from
    // refuses.
    auto split = parse({"opt", "--subnet", "x,y", "--subnet", "z"});
    ASSERT_TRUE(split);
    EXPECT_EQ(split->subcommand_matches()->take_values("subnet"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(Fixture, CustomValueParserMessages) {
    ParseError e = fails({"send", "b", "--count", "abc"});
    EXPECT_EQ(e.kind, Kind::ValueValidation);
    // The message is built from the rejected text, the option with its value name, and the string
    // small_count returned.
    EXPECT_EQ(e.message, "invalid value 'abc' for '--count <COUNT>': not a count");
    EXPECT_EQ(e.exit_code(), 2);
}

TEST_F(Fixture, SecretValueNeverEchoed) {
    // The letters make small_count reject the value, which would normally put it into the message.
    // The whole report is searched for it, while the option's name must still be there to show
    // which argument failed.
    ParseError e = fails({"send", "b", "--code", "s3cr3t"});
    EXPECT_EQ(e.kind, Kind::ValueValidation);
    EXPECT_EQ(e.report().find("s3cr3t"), std::string::npos);
    EXPECT_NE(e.message.find("--code"), std::string::npos);
}

struct TokenCase {
    std::vector<std::string> words;
    std::optional<Kind> error;  // nothing: parses
};

// Each row is one complete command line and the kind of error it must give. The "send" rows
// usually include "b" so that a missing target cannot hide the rule under test. The empty row
// parses because the root does not require a subcommand.
TEST_F(Fixture, TokenizerRules) {
    const std::vector<TokenCase> cases{
        {{"send", "b", "--from", "x"}, {}},
        {{"send", "b", "--from=x"}, {}},
        {{"send", "b", "--from="}, {}},                       // the empty text is a value
        {{"send", "b", "--from", "-x"}, Kind::MissingValue},  // a hyphen value needs "="
        {{"send", "b", "--from=-x"}, {}},
        {{"send", "b", "--from", "-"}, {}},  // a lone "-" is a value
        {{"send", "-"}, {}},
        {{"send", "b", "--from"}, Kind::MissingValue},
        {{"send", "--", "-b"}, {}},  // "--" ends options
        {{"send", "-b"}, Kind::UnknownArgument},
        {{"send", "b", "--seal=x"}, Kind::NoValueExpected},
        {{"send", "b", "--seal", "--seal"}, Kind::RepeatedArgument},
        {{"send", "b", "--from", "x", "--from", "y"}, Kind::RepeatedArgument},
        {{"send", "--seal", "b", "--from", "x"}, {}},  // options mixed with positionals
        {{"send", "b", "c"}, Kind::UnknownArgument},
        {{"send", "b", "--frm", "x"}, Kind::UnknownArgument},
        {{"upd", "-cx"}, Kind::UnknownArgument},
        {{"upd", "-c=x"}, Kind::NoValueExpected},
        {{"--json", "--json"}, Kind::RepeatedArgument},
        {{"send", "b", "--dir="}, Kind::ValueValidation},           // a path is never empty
        {{"send", "b", "--dir", "a\xff"}, {}},                      // but may be any bytes
        {{"send", "b", "--from", "a\xff"}, Kind::ValueValidation},  // text is UTF-8
        {{"send", "b", "--from", "\xed\xa0\x80"}, Kind::ValueValidation},
        {{"send", "\xc3\xa9\xe3\x81\x82"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto r = parse(c.words);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a result that parsed. The assertion in the other branch is fatal for the
            // same reason: the lines after it read the error.
            EXPECT_TRUE(r) << ::testing::PrintToString(c.words) << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << ::testing::PrintToString(c.words);
            EXPECT_EQ(r.error().kind, *c.error)
                << ::testing::PrintToString(c.words) << ": " << r.error().message;
            // Each error kind in the table is a usage mistake and exits with 2, unlike help, which
            // exits with 0.
            EXPECT_EQ(r.error().exit_code(), 2);
        }
    }
}

TEST_F(Fixture, ErrorsNameTheOffendingWordAndSuggest) {
    ParseError unknown = fails({"send", "b", "--frm", "x"});
    EXPECT_NE(unknown.message.find("'--frm'"), std::string::npos);
    EXPECT_EQ(unknown.suggestion, "a similar argument exists: '--from'");
    ParseError sub = fails({"sned"});
    EXPECT_NE(sub.message.find("'sned'"), std::string::npos);
    EXPECT_EQ(sub.suggestion, "a similar subcommand exists: 'send'");
    // The report puts "error: " before the message, ends that line and later adds the usage text.
    std::string report = sub.report();
    EXPECT_TRUE(report.starts_with("error: unrecognized subcommand 'sned'\n"));
    EXPECT_NE(report.find("Usage: app [OPTIONS] [COMMAND]"), std::string::npos);
    ParseError missing = fails({"send", "b", "--from"});
    EXPECT_NE(missing.message.find("--from <FROM>"), std::string::npos);
    // The usage text belongs to the command that was being parsed, so it names "app send" and not
    // just the root.
    EXPECT_NE(missing.usage.find("app send"), std::string::npos);
}

// Both matches here have two neighbouring letters swapped. A word with nothing close to it gives
// an empty result, not the least bad candidate.
TEST(NearestName, OnlyCloseNamesAreSuggested) {
    EXPECT_EQ(nearest_name("sned", {"send", "ring"}), "send");
    EXPECT_EQ(nearest_name("endpiont", {"endpoint", "node"}), "endpoint");
    EXPECT_FALSE(nearest_name("zzz", {"send", "ring"}));
}

// The frame is made first and rendered second. Within each block the commands are sorted by name,
// not by declaration: whoami is declared before endpoint but listed after it.
TEST(HelpTemplate, RootFrameWithTwoBlocksAndSharedColumn) {
    Command root("vyn");
    root.arg(flag("json").global().help("J"));
    root.subcommand(Command("whoami").about("Who").for_agents());
    root.subcommand(Command("node").about("Node").visible_alias("daemon"));
    root.subcommand(Command("endpoint").about("Endpoints").for_agents());
    // A hidden command must not affect the layout either. The column is set by "endpoint", eight
    // letters plus two spaces; this ten-letter name would push every description two places to the
    // right if it counted.
    root.subcommand(Command("hidden-one").hidden().about("H"));
    root.version("0.70.0").about("About");
    std::string frame = top_help_template(root);
    EXPECT_EQ(frame,
              "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n"
              "  help      Print this message or the help of the given subcommand(s)\n"
              "  node      Node [aliases: daemon]\n"
              "\nAgent commands:\n"
              "  endpoint  Endpoints\n"
              "  whoami    Who\n"
              "\nOptions:\n{options}{after-help}");
    // The command blocks are already literal text in the frame, so a subcommand added later would
    // not show up in them. The placeholders in braces are filled by render_help, and the ones
    // before and after the help come out empty here.
    root.help_template(frame);
    std::string help = render_help({&root}, false);
    EXPECT_EQ(help,
              "About\n\nUsage: vyn [OPTIONS] [COMMAND]\n\nUser commands:\n"
              "  help      Print this message or the help of the given subcommand(s)\n"
              "  node      Node [aliases: daemon]\n"
              "\nAgent commands:\n"
              "  endpoint  Endpoints\n"
              "  whoami    Who\n"
              "\nOptions:\n"
              "      --json     J\n"
              "  -h, --help     Print help\n"
              "  -V, --version  Print version\n");
}

}  // namespace
}  // namespace vyn::cli

namespace vyn::cli {
namespace {

// The largest accepted text is 2^64 - 1, and the next number is refused instead of wrapping to 0.
// A plus sign is allowed but needs a digit after it, and leading spaces are not skipped.
TEST(U64Value, CountsAsTheValueTypeAllows) {
    const auto parse = u64_value();
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"+3", 3},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"abc", {}},
        {"", {}},
        {"-1", {}},
        {"+", {}},
        {"18446744073709551616", {}},
        {" 5", {}},
    };
    for (const Case& c : cases) {
        auto stored = parse(c.text);
        ASSERT_EQ(stored.has_value(), c.value.has_value()) << c.text;
        if (stored) {
            // Compares the number read back from the stored text, not the text, so "+3" only has
            // to mean 3.
            EXPECT_EQ(proto::decimal_u64(*stored), c.value) << c.text;
        }
    }
}

// Each row pairs a parser with its limit and the first number past it, such as 4294967295 and
// 4294967296 for 32 bits. unsigned_value takes the limit as an argument, so 9 passes and 10 is too
// large.
TEST(UnsignedValue, EachWidthStopsAtItsOwnLargest) {
    struct Case {
        ValueParser parse;
        const char* largest;
        const char* one_more;
    };
    const Case cases[] = {
        {u32_value(), "4294967295", "4294967296"},
        {u64_value(), "18446744073709551615", "18446744073709551616"},
        {count_value(), "18446744073709551615", "18446744073709551616"},  // a 64-bit machine word
        {unsigned_value(9), "+9", "10"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.parse(c.largest)) << c.largest;
        EXPECT_EQ(c.parse(c.one_more).error(), "number too large to fit in target type") << c.one_more;
        EXPECT_EQ(c.parse("0"), "0");
        EXPECT_FALSE(c.parse("1x"));
    }
}

// A reader takes a number back as its own width; digits the definition did
// not check are refused, never read as 0.
TEST(UnsignedValue, ReaderTakesTheWidthBack) {
    // The entries are filled in by hand, without any value parser, so the reader's own range check
    // is what gets tested.
    Matches m;
    m.entries["pid"] = Matches::Entry{{"4294967295"}, true};
    m.entries["big"] = Matches::Entry{{"4294967296"}, true};
    m.entries["seq"] = Matches::Entry{{"18446744073709551615"}, true};
    FieldReader r(m);
    EXPECT_EQ(r.number<std::uint32_t>("pid"), 4294967295u);
    EXPECT_EQ(r.optional_number<std::uint64_t>("seq"), 18446744073709551615ull);
    // An absent optional is no error: done() below still succeeds after this read.
    EXPECT_EQ(r.optional_number<std::uint32_t>("absent"), std::nullopt);
    auto ok = r.done<int>(0);
    ASSERT_TRUE(ok);
    FieldReader bad(m);
    // 4294967296 is one more than 32 bits can hold. The read returns the same empty optional as an
    // absent entry, so the failure becomes visible only through done(), which must be checked
    // before the values are used.
    EXPECT_EQ(bad.optional_number<std::uint32_t>("big"), std::nullopt);
    EXPECT_EQ(bad.done<int>(0).error().kind, Kind::ValueValidation);
    FieldReader missing(m);
    (void)missing.number<std::uint32_t>("gone");
    // A required read of an absent key does not stop the reader; done() reports it afterwards
    // under the key's name.
    EXPECT_EQ(missing.done<int>(0).error().message, "the following required argument was not provided: gone");
}

TEST(OneOf, ExactWordsOnlyAndListedInHelp) {
    Command root("app");
    // The state argument has no help text and the mode argument has one, which covers the list of
    // values both standing alone and following a description.
    root.subcommand(Command("state")
                        .arg(positional("state").required().one_of({"busy", "idle"}))
                        .arg(positional("mode").one_of({"a", "b"}).help("Mode"))
                        .about("State"));
    build_command_tree(root);
    EXPECT_TRUE(parse_command_line(root, {"state", "idle"}));
    // Wrong case, a trailing space, the empty text and an unlisted word are all refused, so the
    // comparison neither folds case nor trims.
    for (const char* bad : {"Busy", "busy ", "", "working"}) {
        auto r = parse_command_line(root, {"state", bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, Kind::ValueValidation);
        EXPECT_EQ(r.error().message,
                  fmt::format("invalid value '{}' for '<STATE>': possible values: busy, idle", bad));
    }
    const Command& state = root.subcommands.front();
    // render_help takes the chain of commands from the root down to the one being described. The
    // flag selects the long form, where the possible values move to a paragraph of their own below
    // the help text.
    const std::string short_help = render_help({&root, &state}, false);
    EXPECT_NE(short_help.find("  <STATE>     [possible values: busy, idle]\n"), std::string::npos)
        << short_help;
    EXPECT_NE(short_help.find("  [MODE]      Mode [possible values: a, b]\n"), std::string::npos)
        << short_help;
    const std::string long_help = render_help({&root, &state}, true);
    EXPECT_NE(long_help.find("  [MODE]\n          Mode\n\n          [possible values: a, b]\n"),
              std::string::npos)
        << long_help;
}

// Opted in, a subcommand word after the command's positional value starts
// the subcommand and the value stays the command's; "--" still makes the
// word a value. Without the opt-in the same line is refused.
TEST(SubcommandAfterValues, ActionWordWinsOnlyWhereOptedIn) {
    // Builds the same tree twice with the opt-in as the sole difference, so any change in the
    // outcome comes from it.
    auto tree = [](bool opted) {
        Command root("app");
        Command access("access");
        access.arg(positional("endpoint").help("Endpoint"))
            .subcommand(Command("allow").arg(positional("who").required()).about("Allow"));
        if (opted) access.subcommand_after_values();
        root.subcommand(std::move(access));
        build_command_tree(root);
        return root;
    };
    const Command opted = tree(true);
    auto both = parse_command_line(opted, {"access", "builder", "allow", "bob"});
    ASSERT_TRUE(both) << both.error().message;
    Matches* access = both->subcommand_matches();
    EXPECT_EQ(access->subcommand_name(), "allow");
    EXPECT_EQ(access->take_value("endpoint"), "builder");
    EXPECT_EQ(access->subcommand_matches()->take_value("who"), "bob");
    auto literal = parse_command_line(opted, {"access", "--", "allow"});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->subcommand_matches()->take_value("endpoint"), "allow");
    EXPECT_FALSE(literal->subcommand_matches()->subcommand_name());
    // With the opt-in, a word after the value is looked up as a subcommand, so a stray one is an
    // invalid subcommand. In the plain tree a word in that place, even "allow", is an unknown
    // argument.
    auto stray = parse_command_line(opted, {"access", "builder", "other"});
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().kind, Kind::InvalidSubcommand);

    const Command plain = tree(false);
    auto refused = parse_command_line(plain, {"access", "builder", "allow", "bob"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::UnknownArgument);
}

TEST(U64Value, RefusalNamesTheOptionAndTheValue) {
    Command root("app");
    root.subcommand(Command("digest").arg(option("last").value_parser(u64_value()).help("Last")));
    build_command_tree(root);
    // The separate word is rejected before the value parser sees it, since it begins with a
    // hyphen. Joined with "=", the same text reaches u64_value, which refuses the minus sign as an
    // invalid digit.
    auto r = parse_command_line(root, {"digest", "--last", "-1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::MissingValue);  // a hyphen value needs "="
    r = parse_command_line(root, {"digest", "--last=-1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid value '-1' for '--last <LAST>': invalid digit found in string");
}

}  // namespace
}  // namespace vyn::cli
