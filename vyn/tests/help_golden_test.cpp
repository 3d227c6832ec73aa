// Every help page of the root and the top-level commands, word for word, as
// kept in tests/golden/. A changed text fails here until the golden file is
// reviewed and rewritten (run the test with VYN_UPDATE_GOLDEN=1 to rewrite).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyn/cli/core/help.hpp"
#include "vyn/cli/program/dispatch.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() {
    return fs::path(VYN_CLI_TESTS_DIR) / "golden";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void check_golden(const std::string& name, const std::string& actual) {
    const fs::path file = golden_dir() / (name + ".txt");
    if (const char* update = std::getenv("VYN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::create_directories(golden_dir());
        std::ofstream(file, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(actual, read_file(file)) << "help of " << name << " drifted from " << file;
}

// The long help of every command below a top-level one, at any depth
// ("endpoint.access.allow.long").
void check_nested(const std::string& name, const CommandPath& path) {
    for (const Command& leaf : path.back()->subcommands) {
        if (leaf.is_generated_help) continue;
        CommandPath deeper = path;
        deeper.push_back(&leaf);
        check_golden(name + "." + leaf.name + ".long", render_help(deeper, true));
        check_nested(name + "." + leaf.name, deeper);
    }
}

TEST(HelpGolden, RootAndEveryTopLevelCommand) {
    const Command root = prepared_cli_command();
    check_golden("root.short", render_help({&root}, false));
    check_golden("root.long", render_help({&root}, true));
    for (const Command& sub : root.subcommands) {
        if (sub.is_generated_help) continue;
        check_golden(sub.name + ".short", render_help({&root, &sub}, false));
        check_golden(sub.name + ".long", render_help({&root, &sub}, true));
        check_nested(sub.name, {&root, &sub});
    }
}

// The short help (-h) of every command below `vyn api` and `vyn endpoint`,
// whose subcommands' short and long texts are both part of the interface
// ("endpoint.access.allow.short").
void check_nested_short(const std::string& name, const CommandPath& path) {
    for (const Command& leaf : path.back()->subcommands) {
        if (leaf.is_generated_help) continue;
        CommandPath deeper = path;
        deeper.push_back(&leaf);
        check_golden(name + "." + leaf.name + ".short", render_help(deeper, false));
        check_nested_short(name + "." + leaf.name, deeper);
    }
}

TEST(HelpGolden, ShortHelpOfEveryApiAndEndpointCommand) {
    const Command root = prepared_cli_command();
    for (const char* group : {"api", "endpoint"}) {
        const Command* top = root.find_subcommand(group);
        ASSERT_NE(top, nullptr) << group;
        check_nested_short(group, {&root, top});
    }
}

TEST(HelpGolden, RootBlocksHoldEveryVisibleCommandOnce) {
    const Command root = prepared_cli_command();
    const std::string help = render_help({&root}, false);
    const auto user_at = help.find("User commands:\n");
    const auto agent_at = help.find("Agent commands:\n");
    ASSERT_NE(user_at, std::string::npos);
    ASSERT_NE(agent_at, std::string::npos);
    for (const Command& sub : root.subcommands) {
        const std::string row_start = "\n  " + sub.name + " ";
        const auto at = help.find(row_start);
        if (sub.is_hidden) {
            EXPECT_EQ(at, std::string::npos) << sub.name;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << sub.name;
        EXPECT_EQ(at > agent_at, sub.is_for_agents) << sub.name;
    }
    EXPECT_NE(help.find("  node      The per-machine supervisor: run, stop, or status [aliases: daemon]\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vyn::cli
