// A line that names its top-level command is parsed against that command's
// subtree alone. Over every command and subcommand of the whole tree, the
// help page, the error for an unknown option and the bare form come out the
// same from the narrow tree as from the whole one, and lines that do not
// name a command outright still see the whole tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/program/dispatch.hpp"

namespace vyn::cli::named_tree_test {
namespace {

std::string outcome(const Command& root, const std::vector<std::string>& words) {
    auto parsed = parse_command_line(root, words);
    if (parsed) return "parsed";
    return std::to_string(static_cast<int>(parsed.error().kind)) + "\n" + parsed.error().report();
}

void walk(const Command& cmd, std::vector<std::string> path, std::vector<std::vector<std::string>>& out) {
    if (!path.empty()) out.push_back(path);
    for (const Command& sub : cmd.subcommands) {
        if (sub.is_generated_help) continue;
        auto below = path;
        below.push_back(sub.name);
        walk(sub, std::move(below), out);
    }
}

TEST(NamedTree, EveryCommandParsesAsInTheWholeTree) {
    const Command whole = prepared_cli_command();
    std::vector<std::vector<std::string>> paths;
    walk(whole, {}, paths);
    ASSERT_GT(paths.size(), 100u);
    for (const auto& path : paths) {
        for (const std::vector<std::string>& tail :
             {std::vector<std::string>{"--help"}, {"--no-such-option"}, {}, {"help"}}) {
            auto words = path;
            words.insert(words.end(), tail.begin(), tail.end());
            const Command narrow = cli_command_for(words);
            std::string line;
            for (const auto& w : words)
                line += w + " ";
            EXPECT_EQ(outcome(narrow, words), outcome(whole, words)) << line;
        }
    }
}

TEST(NamedTree, OnlyALineThatNamesItsCommandNarrowsTheTree) {
    const std::size_t all = prepared_cli_command().subcommands.size();
    const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
        {{"send", "ep1"}, 2},                  // send and the generated help
        {{"--json", "endpoint", "list"}, 2},
        {{"--version"}, 1},                    // the generated help alone
        {{"-V"}, 1},
        {{}, all},                             // a bare line shows the whole help
        {{"--help"}, all},
        {{"--help", "send"}, all},
        {{"help", "send"}, all},
        {{"sned"}, all},                       // a slip gets its suggestion from every name
        {{"--version", "send"}, all},
    };
    for (const auto& [words, size] : cases) {
        std::string line;
        for (const auto& w : words)
            line += w + " ";
        EXPECT_EQ(cli_command_for(words).subcommands.size(), size) << line;
    }
}

TEST(NamedTree, ARootVersionRequestNeedsNoSubtreeAndSaysTheSame) {
    EXPECT_EQ(outcome(cli_command_for({"--version"}), {"--version"}),
              outcome(prepared_cli_command(), {"--version"}));
    EXPECT_EQ(outcome(cli_command_for({"-V"}), {"-V"}), outcome(prepared_cli_command(), {"-V"}));
}

}  // namespace
}  // namespace vyn::cli::named_tree_test
