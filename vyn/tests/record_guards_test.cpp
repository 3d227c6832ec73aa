// The guards of record reading: every required value and flag of the
// records, their refusal texts, and the conversions called on matches that
// disagree with their definitions. The parser refuses such lines first, so
// these paths are reached only by handing a conversion its matches directly.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

#include "group_test_support.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/groups/guards.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

// The records the guard table covers: every command but the api verbs and
// the groups that keep their own records (msg, docs, serve).
bool covered(const CommandPath& path) {
    if (path.size() < 2) return true;
    for (std::string_view own : {"api", "msg", "docs", "serve"})
        if (path[1]->name == own) return false;
    return true;
}

void collect_paths(const CommandPath& path, std::vector<CommandPath>& out) {
    if (!covered(path)) return;
    out.push_back(path);
    for (const Command& sub : path.back()->subcommands) {
        if (sub.is_generated_help) continue;
        CommandPath deeper = path;
        deeper.push_back(&sub);
        collect_paths(deeper, out);
    }
}

// The words of `path` below the root: "endpoint access allow".
std::string words_of(const CommandPath& path, std::size_t from = 1) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < path.size(); ++i)
        names.push_back(path[i]->name);
    return fmt::format("{}", fmt::join(names, " "));
}

// The table's (record, verb) of the command at the end of `path`.
std::pair<std::string, std::string> record_and_verb(const CommandPath& path) {
    if (path.size() == 1) return {"root", ""};
    if (path.size() == 2) return {"top level", path[1]->name};
    CommandPath group(path.begin(), path.end() - 1);
    return {words_of(group), path.back()->name};
}

// The command below the root named by `words`; null when there is none.
const Command* find_path(const Command& root, std::string_view words, CommandPath& path) {
    path = {&root};
    std::size_t at = 0;
    while (at < words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        const Command* sub = path.back()->find_subcommand(words.substr(at, end - at));
        if (!sub) return nullptr;
        path.push_back(sub);
        at = end + 1;
    }
    return path.back();
}

// The parse result of `path` with every argument of every level given, as
// the parser records it, less the ids in `without` at the last level.
Matches given_all_but(const CommandPath& path, const std::set<std::string>& without, std::size_t level = 0) {
    const Command& cmd = *path[level];
    const bool last = level + 1 == path.size();
    Matches m;
    Matches::Declaration declared{cmd.name, {}};
    for (const Arg& a : cmd.args) {
        declared.ids.push_back(a.id);
        if (!(last && without.contains(a.id))) m.entries[a.id] = Matches::Entry{{"1"}, true};
    }
    m.declared = std::move(declared);
    if (!last) {
        m.chosen_name = path[level + 1]->name;
        m.chosen = std::make_unique<Matches>(given_all_but(path, without, level + 1));
    }
    return m;
}

TEST(GuardTable, EveryGuardRefusesWithItsOwnText) {
    const Command root = prepared_cli_command();
    for (const GuardedField& g : guarded_fields()) {
        EXPECT_EQ(g.text, "the following required argument was not provided: " + std::string(g.field));
        const std::string words = g.record == "root"        ? ""
                                  : g.record == "top level" ? std::string(g.verb)
                                                            : fmt::format("{} {}", g.record, g.verb);
        CommandPath path;
        ASSERT_TRUE(find_path(root, words, path)) << words;
        ASSERT_TRUE(path.back()->find_arg(g.field)) << words << " declares no " << g.field;
        Matches m = given_all_but(path, {std::string(g.field)});
        auto cli = cli_from_matches(m);
        ASSERT_FALSE(cli) << words << " read without " << g.field;
        EXPECT_EQ(cli.error().kind, Kind::MissingRequiredArgument) << words;
        EXPECT_EQ(cli.error().message, g.text) << words;
        EXPECT_EQ(cli.error().exit_code(), 2);
    }
}

// Every field whose absence a reader refuses is in the table, and every
// entry of the table is such a field: no guard is missing or extra.
TEST(GuardTable, ListsExactlyTheFieldsTheReadersRequire) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::set<Key> listed;
    for (const GuardedField& g : guarded_fields())
        EXPECT_TRUE(listed.emplace(g.record, g.verb, g.field).second)
            << "listed twice: " << g.record << " " << g.verb << " " << g.field;

    const Command root = prepared_cli_command();
    std::vector<CommandPath> paths;
    collect_paths({&root}, paths);
    std::set<Key> required;
    for (const CommandPath& path : paths) {
        // A group that requires a subcommand has no fields of its own.
        if (path.back()->is_subcommand_required) continue;
        const auto [record, verb] = record_and_verb(path);
        for (const Arg& a : path.back()->args) {
            Matches m = given_all_but(path, {a.id});
            auto cli = cli_from_matches(m);
            if (cli) continue;
            EXPECT_EQ(cli.error().kind, Kind::MissingRequiredArgument) << words_of(path) << " " << a.id;
            required.emplace(record, verb, a.id);
        }
    }
    std::vector<Key> unlisted, not_required;
    std::ranges::set_difference(required, listed, std::back_inserter(unlisted));
    std::ranges::set_difference(listed, required, std::back_inserter(not_required));
    for (const auto& [record, verb, field] : unlisted)
        ADD_FAILURE() << "guarded but not listed: " << record << " / " << verb << " / " << field;
    for (const auto& [record, verb, field] : not_required)
        ADD_FAILURE() << "listed but not guarded: " << record << " / " << verb << " / " << field;
}

// Reading stops at the first field without a value: the later ones are
// never named.
TEST(GuardTable, TheFirstMissingFieldIsTheOneReported) {
    const Command root = prepared_cli_command();
    const struct {
        std::string words;
        std::set<std::string> without;
        std::string named;
    } cases[] = {
        {"endpoint purge", {"yes", "force"}, "yes"},
        {"endpoint fork", {"src", "new_id"}, "src"},
        {"endpoint fork", {"new_id", "delete_source"}, "new_id"},
        {"send", {"user_msg", "target"}, "target"},
        {"shell drive", {"payload", "drive_type", "shell_ref"}, "shell_ref"},
        {"adapter set-string", {"value", "key"}, "key"},
        {"node brain", {"start_reason", "generation"}, "generation"},
    };
    for (const auto& c : cases) {
        CommandPath path;
        ASSERT_TRUE(find_path(root, c.words, path)) << c.words;
        Matches m = given_all_but(path, c.without);
        auto cli = cli_from_matches(m);
        ASSERT_FALSE(cli) << c.words;
        EXPECT_EQ(cli.error().message, "the following required argument was not provided: " + c.named)
            << c.words;
    }
}

// The named conversions, called with matches no command line gives.
TEST(RecordConversions, AnswerTheThreeTextsOnDrift) {
    const std::string missing_verb = "a subcommand is required but one was not provided";
    {
        Matches none;
        EXPECT_EQ(match_endpoint_command(none).error().message, missing_verb);
        Matches none2;
        EXPECT_EQ(knock_record_from_matches(none2).error().kind, Kind::MissingSubcommand);
        Matches none3;
        EXPECT_EQ(match_node_access_verb(none3).error().message, missing_verb);
        Matches none4;
        EXPECT_EQ(match_trust_warning_verb(none4).error().message, missing_verb);
    }
    Matches teardown = chose("teardown");
    auto shell = shell_record_from_matches(teardown);
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().kind, Kind::MissingRequiredArgument);
    EXPECT_EQ(shell.error().message, "the following required argument was not provided: shell_ref");

    // Names are compared whole and case-sensitively; the error names the word received.
    Matches capital = chose("List");
    auto grant = grant_record_from_matches(capital);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().kind, Kind::InvalidSubcommand);
    EXPECT_EQ(grant.error().message, "the subcommand 'List' wasn't recognized");
    Matches lists = chose("lists");
    EXPECT_EQ(update_record_from_matches(lists).error().message, "the subcommand 'lists' wasn't recognized");

    // A nested conversion's failure comes back through its parent unchanged.
    Matches service = chose("service");
    auto adapter = adapter_record_from_matches(service);
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().kind, Kind::MissingSubcommand);
    EXPECT_EQ(adapter.error().message, missing_verb);
    Matches status = chose("service");
    status.chosen->chosen_name = "status";
    status.chosen->chosen = std::make_unique<Matches>();
    EXPECT_EQ(adapter_record_from_matches(status).error().message,
              "the following required argument was not provided: option");
    Matches revoke = chose("revoke");
    EXPECT_EQ(endpoint_access_record_from_matches(revoke).error().message,
              "the following required argument was not provided: endpoint");
    Matches clone = chose("clone");
    clone.chosen->entries["all"] = {{}, false};
    EXPECT_EQ(monic_record_from_matches(clone).error().message,
              "the following required argument was not provided: from");
    Matches set = chose("set");
    EXPECT_EQ(match_description_verb(set).error().message,
              "the following required argument was not provided: text");
}

TEST(RecordConversions, OptionalFieldsAndListsNeverFail) {
    // No node field is required, so a bare verb reads as six absent fields.
    Matches deny = chose("deny");
    EXPECT_EQ(match_node_access_verb(deny), DaemonAccessCmd(node_access_action::Deny{}));
    // A list with no values is empty, whatever the definition would demand.
    Matches revoke = chose("revoke");
    revoke.chosen->entries["force_rotate_seed"] = {{}, false};
    EXPECT_EQ(subnet_record_from_matches(revoke), SubnetAction(subnet_action::Revoke{{}, false}));
    Matches list = chose("list");
    EXPECT_EQ(match_adapter_service_verb(list), AdapterServiceCmd(adapter_service_action::List{}));
    Matches shutdown = chose("shutdown");
    EXPECT_EQ(match_endpoint_command(shutdown), EndpointCmd(endpoint_action::Shutdown{}));
}

TEST(VerbNameTests, WholeCaseSensitiveWords) {
    for (auto yes : {"set", "show"})
        EXPECT_TRUE(is_description_action(yes)) << yes;
    for (auto no : {"Set", "sets", "", "reset"})
        EXPECT_FALSE(is_description_action(no)) << no;
    for (auto yes : {"show", "set", "reset"})
        EXPECT_TRUE(trust_warning_has_verb(yes)) << yes;
    for (auto no : {"Show", "shows", "", "list"})
        EXPECT_FALSE(trust_warning_has_verb(no)) << no;
    for (auto yes : {"allow", "deny", "remove"})
        EXPECT_TRUE(is_node_access_action(yes)) << yes;
    for (auto no : {"revoke", "open", "Allow", "allow "})
        EXPECT_FALSE(is_node_access_action(no)) << no;
}

}  // namespace
}  // namespace vyn::cli
