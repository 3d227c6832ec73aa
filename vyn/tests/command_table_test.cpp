// The command table against the tree it defines: at every depth, a reader
// takes only the ids its command's definition declares, and a command line
// that may end at a command reads into a record.
#include <fmt/format.h>

#include <stdexcept>

#include "group_test_support.hpp"
#include "vyn/cli/core/help.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

// Every command below `path`, the built-in help left out, root first.
void collect(const CommandPath& path, std::vector<CommandPath>& out) {
    out.push_back(path);
    for (const Command& sub : path.back()->subcommands) {
        if (sub.is_generated_help) continue;
        CommandPath deeper = path;
        deeper.push_back(&sub);
        collect(deeper, out);
    }
}

std::string spelled(const CommandPath& path) {
    std::vector<std::string> names;
    for (const Command* c : path)
        names.push_back(c->name);
    return fmt::format("{}", fmt::join(names, " "));
}

// The parse result of `path` with every argument of every level given: one
// value each ("1" is a valid count and a valid timeout), and each level's
// declared ids, as the parser records them.
Matches given_everything(const CommandPath& path, std::size_t level = 0) {
    const Command& cmd = *path[level];
    Matches m;
    Matches::Declaration declared{cmd.name, {}};
    for (const Arg& a : cmd.args) {
        declared.ids.push_back(a.id);
        m.entries[a.id] = Matches::Entry{{"1"}, true};
    }
    m.declared = std::move(declared);
    if (level + 1 < path.size()) {
        m.chosen_name = path[level + 1]->name;
        m.chosen = std::make_unique<Matches>(given_everything(path, level + 1));
    }
    return m;
}

TEST(CommandTable, EveryReaderTakesOnlyDeclaredIds) {
    const Command root = prepared_cli_command();
    std::vector<CommandPath> paths;
    collect({&root}, paths);
    ASSERT_GT(paths.size(), 100u);
    for (const CommandPath& path : paths) {
        Matches m = given_everything(path);
        std::expected<Cli, ParseError> cli;
        try {
            cli = cli_from_matches(m);
        } catch (const std::logic_error& e) {
            ADD_FAILURE() << spelled(path) << ": " << e.what();
            continue;
        }
        // A group that requires a subcommand never ends a command line.
        if (path.back()->is_subcommand_required) continue;
        EXPECT_TRUE(cli) << spelled(path) << ": " << cli.error().message;
        if (cli && path.size() > 1) {
            ASSERT_TRUE(cli->command) << spelled(path);
            EXPECT_EQ(command::table.name_of(*cli->command), path[1]->name);
        }
    }
}

TEST(CommandTable, TakingAnIdTheDefinitionLacksThrows) {
    Command root("app");
    root.subcommand(Command("probe").arg(option("known")).arg(flag("on")));
    build_command_tree(root);
    auto parsed = parse_command_line(root, {"probe", "--known", "x"});
    ASSERT_TRUE(parsed);
    Matches& probe = *parsed->subcommand_matches();
    EXPECT_EQ(probe.take_value("known"), "x");
    EXPECT_EQ(probe.take_flag("on"), false);
    try {
        (void)probe.take_value("unknown");
        ADD_FAILURE() << "an undeclared id read as absent";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "the reader of `probe` takes `unknown`, which its definition does not declare");
    }
    EXPECT_THROW((void)probe.take_flag("off"), std::logic_error);
    EXPECT_THROW((void)probe.take_values("many"), std::logic_error);
    EXPECT_THROW((void)probe.take_required("needed"), std::logic_error);
    // A result made by hand declares nothing and is not checked.
    Matches by_hand;
    EXPECT_FALSE(by_hand.take_value("anything"));
}

}  // namespace
}  // namespace vyn::cli
