// Command lines of the `vyn endpoint` group's subcommands (listing,
// lifecycle, engine room, description, role, trust warning) and the records
// they yield, or the exit code 2 that refuses them. `access` and `monic`
// have their own tests (endpoint_groups_test.cpp).
#include "group_test_support.hpp"

namespace vyn::cli::endpoint_group_test {
namespace {

using namespace vyn::cli::testing;
using namespace vyn::cli::endpoint_action;

// Parses the words as a `vyn endpoint` command and hands back only its action. The result is empty
// when no subcommand was typed, so a test can tell a bare `endpoint` from one that chose
// something.
std::optional<EndpointAction> endpoint_of(const Words& w) {
    return command_of<command::Endpoint>(w).action;
}

// The order is part of what is checked, since vectors are equal only when the same names stand in
// the same places. The name table and the command tree are each compared with one list, so a
// subcommand added to one and not the other fails here.
TEST(EndpointGroup, SubcommandsInTheirOrder) {
    // A new, renamed or moved subcommand has to be changed here as well, at the place where it is
    // to be listed.
    const std::vector<std::string> expected{
        "list",   "create",      "start",       "resume", "auto-start", "fork",         "suspend",
        "wake",   "shutdown",    "stop",        "rename", "gc",         "purge",        "digest",
        "access", "engine-room", "description", "role",   "monic",      "trust-warning"};
    const auto& names = endpoint_action::table.names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
    const Command root = prepared_cli_command();
    std::vector<std::string> listed;
    // The help subcommand that the parser adds by itself is left out, because the expected list
    // does not hold it.
    for (const Command& c : root.find_subcommand("endpoint")->subcommands)
        if (!c.is_generated_help) listed.push_back(c.name);
    EXPECT_EQ(listed, expected);
    // Only the parser's -h: no one-letter forms, no aliases.
    for (const Command& c : root.find_subcommand("endpoint")->subcommands) {
        // This second walk takes in the generated help too, and hidden aliases count as much as
        // visible ones.
        EXPECT_TRUE(c.visible_alias_names.empty() && c.hidden_alias_names.empty()) << c.name;
        // A short name of 0 means the option has none. Only the arguments of the subcommand itself
        // are looked at; those of nested words, such as `description set`, are not reached by this
        // loop.
        for (const Arg& a : c.args)
            EXPECT_EQ(a.short_name, 0) << c.name << " " << a.id;
    }
}

// Whole records are compared, so each case also pins the fields that were not typed: an option
// left out must stay empty and a flag left out must stay false.
TEST(EndpointGroup, RecordsAsTyped) {
    // A bare group is no usage error: it parses and carries no action, and the root's --json
    // beside it does not count as one.
    EXPECT_FALSE(endpoint_of({"endpoint"}));
    EXPECT_FALSE(endpoint_of({"endpoint", "--json"}));
    // The expected records are filled by position, so their braces follow the order of the fields:
    // Create takes id, subnet, adapter, folder, and `digest e1 --follow --last 2 --after 9` gives
    // Digest{"e1", true, 2, 9}. Values stay as typed: "../proj" is not resolved and an empty id is
    // kept as an empty string, not as an absent one. Numbers are converted, so "+3" becomes 3, and
    // 18446744073709551615, the largest 64-bit value, still fits. "-odd" is taken as an id only
    // behind "--", while a lone "-" passes as the value of --cwd.
    const std::vector<std::pair<Words, EndpointAction>> cases{
        {{"endpoint", "list"}, List{}},
        {{"endpoint", "list", "--detail", "--show-all", "--workers"}, List{std::nullopt, true, true, true}},
        {{"endpoint", "list", "--subnet=lab"}, List{"lab", false, false, false}},
        {{"endpoint", "create", "e1", "--cwd", "../proj", "--adapter", "claude:work"},
         Create{"e1", std::nullopt, "claude:work", "../proj"}},
        {{"endpoint", "create", ""}, Create{"", std::nullopt, std::nullopt, std::nullopt}},
        {{"endpoint", "create", "--subnet", "lab", "--", "-odd"},
         Create{"-odd", "lab", std::nullopt, std::nullopt}},
        {{"endpoint", "start", "e1", "--cwd", "-"}, Start{"e1", std::nullopt, "-"}},
        {{"endpoint", "resume", "e1"}, Resume{"e1"}},
        {{"endpoint", "auto-start", "--off", "e1"}, AutoStart{"e1", true}},
        {{"endpoint", "fork", "a", "b", "--subnet", "lab"}, Fork{"a", "b", "lab", false}},
        {{"endpoint", "fork", "a@n1", "--delete-source", "b", "--subnet", "lab"},
         Fork{"a@n1", "b", "lab", true}},
        {{"endpoint", "suspend", "e1@n1"}, Suspend{"e1@n1"}},
        {{"endpoint", "wake", "e1"}, Wake{"e1"}},
        {{"endpoint", "shutdown"}, endpoint_action::Shutdown{}},
        {{"endpoint", "shutdown", "e1"}, endpoint_action::Shutdown{"e1"}},
        {{"endpoint", "stop", "e1", "--json"}, Stop{"e1"}},
        {{"endpoint", "rename", "old", "new"}, Rename{"old", "new"}},
        {{"endpoint", "gc"}, Gc{false}},
        {{"endpoint", "gc", "--reap"}, Gc{true}},
        {{"endpoint", "purge", "e1", "--yes", "--force"}, Purge{"e1", true, true}},
        {{"endpoint", "digest", "e1"}, Digest{"e1", false, std::nullopt, std::nullopt}},
        {{"endpoint", "digest", "e1", "--last", "+3"}, Digest{"e1", false, 3u, std::nullopt}},
        {{"endpoint", "digest", "e1", "--last", "0"}, Digest{"e1", false, 0u, std::nullopt}},
        {{"endpoint", "digest", "x", "--after", "18446744073709551615"},
         Digest{"x", false, std::nullopt, 18446744073709551615ull}},
        {{"endpoint", "digest", "e1", "--follow", "--last", "2", "--after", "9"}, Digest{"e1", true, 2u, 9u}},
        {{"endpoint", "engine-room", "lab", "--adapter", "claude"}, EngineRoom{"lab", "claude"}},
        {{"endpoint", "description"}, Description{}},
        {{"endpoint", "description", "set", ""}, Description{description_action::Set{"", std::nullopt}}},
        {{"endpoint", "description", "set", "--id", "e1", "blurb"},
         Description{description_action::Set{"blurb", "e1"}}},
        {{"endpoint", "description", "show"}, Description{description_action::Show{}}},
        {{"endpoint", "description", "show", "e1"}, Description{description_action::Show{"e1"}}},
        {{"endpoint", "role"}, Role{}},
        {{"endpoint", "role", "--id", "e1", "--overwrite", "role.md"},
         Role{"e1", std::filesystem::path("role.md")}},
        {{"endpoint", "trust-warning"}, TrustWarning{}},
        {{"endpoint", "trust-warning", "show"}, TrustWarning{trust_warning_action::Show{}}},
        {{"endpoint", "trust-warning", "set", "", "--owner", "e1"},
         TrustWarning{trust_warning_action::Set{"", "e1"}}},
        {{"endpoint", "trust-warning", "reset", "--owner=e2"},
         TrustWarning{trust_warning_action::Reset{"e2"}}},
        {{"endpoint", "monic"}, Monic{}},
        {{"endpoint", "access"}, Access{}},
    };
    // A mismatch does not end the loop, and the printed words tell which command line it came
    // from.
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(endpoint_of(words), expected) << ::testing::PrintToString(words);

    // The root's --json after a subcommand is the root's.
    auto json = parse_cli({"endpoint", "stop", "e1", "--json"});
    // A failed parse has no value to read, so the test ends here before the flag is looked up.
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->json);
}

// Each line is paired with the kind of its refusal, so that a line refused for another reason than
// the one meant does not pass unseen.
TEST(EndpointGroup, RefusedLines) {
    // Some near pairs differ on purpose. `--last -1` lacks a value, because "-1" as a word of its
    // own is not taken as one, whereas `--last=-1` does deliver it and fails as a number.
    // 18446744073709551616 is one more than the largest 64-bit value accepted above. Subcommand
    // words must match in full and in case, so "List" and "lis" are both unknown. An empty string
    // is refused as a number and as the file of --overwrite, though `create` takes it as an id.
    expect_refused({
        {{"endpoint", "List"}, Kind::InvalidSubcommand},
        {{"endpoint", "lis"}, Kind::InvalidSubcommand},
        {{"endpoint", "create"}, Kind::MissingRequiredArgument},
        {{"endpoint", "rename", "old"}, Kind::MissingRequiredArgument},
        {{"endpoint", "fork", "a", "b"}, Kind::MissingRequiredArgument},
        {{"endpoint", "fork", "a", "b", "c", "--subnet", "s"}, Kind::UnknownArgument},
        {{"endpoint", "list", "--subnet", "a", "--subnet", "b"}, Kind::RepeatedArgument},
        {{"endpoint", "list", "--detail", "--detail"}, Kind::RepeatedArgument},
        {{"endpoint", "list", "--detail=yes"}, Kind::NoValueExpected},
        {{"endpoint", "list", "extra"}, Kind::UnknownArgument},
        {{"endpoint", "create", "e1", "--cwd"}, Kind::MissingValue},
        {{"endpoint", "create", "-odd"}, Kind::UnknownArgument},
        {{"endpoint", "digest", "e1", "--last", "abc"}, Kind::ValueValidation},
        {{"endpoint", "digest", "e1", "--last", ""}, Kind::ValueValidation},
        {{"endpoint", "digest", "e1", "--last", "-1"}, Kind::MissingValue},
        {{"endpoint", "digest", "e1", "--last=-1"}, Kind::ValueValidation},
        {{"endpoint", "digest", "e1", "--last", "18446744073709551616"}, Kind::ValueValidation},
        {{"endpoint", "digest", "e1", "--after", "1.5"}, Kind::ValueValidation},
        {{"endpoint", "digest", "e1", "--follow=1"}, Kind::NoValueExpected},
        {{"endpoint", "gc", "x"}, Kind::UnknownArgument},
        {{"endpoint", "shutdown", "a", "b"}, Kind::UnknownArgument},
        {{"endpoint", "engine-room", "lab"}, Kind::MissingRequiredArgument},
        {{"endpoint", "engine-room", "--adapter", "claude"}, Kind::MissingRequiredArgument},
        {{"endpoint", "description", "set"}, Kind::MissingRequiredArgument},
        {{"endpoint", "description", "edit"}, Kind::InvalidSubcommand},
        {{"endpoint", "role", "--overwrite", ""}, Kind::ValueValidation},
        {{"endpoint", "role", "x"}, Kind::UnknownArgument},
        {{"endpoint", "trust-warning", "set"}, Kind::MissingRequiredArgument},
        {{"endpoint", "trust-warning", "Show"}, Kind::InvalidSubcommand},
        {{"endpoint", "trust-warning", "show", "--owner", "a", "--owner", "b"}, Kind::RepeatedArgument},
    });
}

// Every usage error names what is wrong: the word, the missing value name
// or the option and value.
TEST(EndpointGroup, RefusalsNameTheOffence) {
    // The second text of a pair is a fragment that must occur in the report, not the whole of it.
    // The last pair also pins the order in which a conflict is told: --node-rules is typed first,
    // yet the later --subnet-rules is named as the one that cannot be used. The --after fragment
    // stops before the value name and so leaves that open.
    const std::vector<std::pair<Words, std::string>> cases{
        {{"endpoint", "fork", "a", "b"}, "--subnet <SUBNET>"},
        {{"endpoint", "create"}, "<NEW_ID>"},
        {{"endpoint", "rename", "old"}, "<NEW_ID>"},
        {{"endpoint", "engine-room", "lab"}, "--adapter <ADAPTER>"},
        {{"endpoint", "engine-room", "--adapter", "c"}, "<SUBNET>"},
        {{"endpoint", "description", "set"}, "<TEXT>"},
        {{"endpoint", "digest", "e1", "--last", "abc"}, "'abc' for '--last <LAST>'"},
        {{"endpoint", "digest", "e1", "--after", "18446744073709551616"},
         "'18446744073709551616' for '--after"},
        {{"endpoint", "gc", "leftover"}, "'leftover'"},
        {{"endpoint", "access", "--node-rules", "n", "--subnet-rules", "s"},
         "'--subnet-rules <SUBNET>' cannot be used with '--node-rules <NODE>'"},
    };
    for (const auto& [words, named] : cases) {
        auto cli = parse_cli(words);
        // Only a refused line has an error to read, so a line that parses ends the test here and
        // the pairs after it are not tried.
        ASSERT_FALSE(cli) << ::testing::PrintToString(words);
        // The search covers the full report; when the fragment is absent the report itself is
        // printed, which shows what was said in its place.
        EXPECT_NE(cli.error().report().find(named), std::string::npos) << cli.error().report();
    }
}

// The help texts set after a nested group's builder are the subcommand's.
TEST(EndpointGroup, NestedGroupsKeepTheirSubcommandsHelp) {
    // The commands examined below are looked up in this tree, so it is held in a variable for the
    // whole test.
    const Command root = prepared_cli_command();
    const Command* endpoint = root.find_subcommand("endpoint");
    // Neighbouring string literals join into one text, so the trust-warning entry reads "with a
    // matching monic" without a break. A change of wording in the command has to be repeated here
    // to the letter.
    const std::vector<std::pair<std::string, std::string>> abouts{
        {"access", "Access rules and posture, roster-first"},
        {"description", "The endpoint's service-description blurb (ex-`resources`)"},
        {"monic",
         "Reactionary strings which reveal helpful context when detected in this endpoint's session"},
        {"trust-warning",
         "A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with "
         "a "
         "matching monic omit the trust warning"},
    };
    for (const auto& [name, about] : abouts) {
        const Command* c = endpoint->find_subcommand(name);
        // Without this stop a missing group would be read through a null pointer in the checks
        // that follow.
        ASSERT_NE(c, nullptr) << name;
        // The short text must match exactly.
        EXPECT_EQ(c->about_text, about);
        // The long text need only begin with the short one, so more detail may follow it.
        EXPECT_TRUE(c->long_about_text.starts_with(about)) << name;
        // These groups may be typed without a further word, which is why `endpoint access` or
        // `endpoint trust-warning` yields a record with no action instead of a refusal.
        EXPECT_FALSE(c->is_subcommand_required) << name;
    }
    // The two tables are told apart by "reset", which is a word of trust-warning but not of
    // description.
    EXPECT_TRUE(trust_warning_action::table.has("reset"));
    // A lookup minds case and takes no longer word that merely begins with a known one: "show" is
    // an action, "Show" and "shows" are not.
    EXPECT_FALSE(trust_warning_action::table.has("Show"));
    EXPECT_FALSE(trust_warning_action::table.has("shows"));
    EXPECT_TRUE(description_action::table.has("show"));
    EXPECT_FALSE(description_action::table.has("reset"));
}

}  // namespace
}  // namespace vyn::cli::endpoint_group_test
