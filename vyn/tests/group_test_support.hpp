// Shared by the command-group tests: parse a command line against the
// prepared tree and take the record of the chosen command or action.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vyn/cli/program/dispatch.hpp"

namespace vyn::cli::testing {

using Kind = ParseError::Kind;
using Words = std::vector<std::string>;

inline std::expected<Cli, ParseError> parse_cli(const Words& words) {
    static const Command root = prepared_cli_command();
    auto m = parse_command_line(root, words);
    if (!m) return std::unexpected(m.error());
    return cli_from_matches(*m);
}

// The top-level record of `words`; a default record (and a test failure)
// when the line does not parse into one of type T.
template <class T>
T command_of(const Words& words) {
    auto cli = parse_cli(words);
    EXPECT_TRUE(cli) << ::testing::PrintToString(words) << ": " << (cli ? "" : cli.error().message);
    if (!cli || !cli->command || !std::holds_alternative<T>(*cli->command)) {
        ADD_FAILURE() << ::testing::PrintToString(words) << " chose another command";
        return T{};
    }
    return std::get<T>(*cli->command);
}

// The alternative V of a variant-valued action; a test failure otherwise.
template <class V, class Variant>
V alternative(const Variant& action, const Words& words) {
    if (!std::holds_alternative<V>(action)) {
        ADD_FAILURE() << ::testing::PrintToString(words) << " yielded another alternative";
        return V{};
    }
    return std::get<V>(action);
}

// A result that chose the subcommand `name` and holds none of its values:
// what a definition that drifted from its conversion would hand over.
inline Matches chose(std::string name) {
    Matches m;
    m.chosen_name = std::move(name);
    m.chosen = std::make_unique<Matches>();
    return m;
}

struct Refusal {
    Words words;
    Kind kind;
};

// Every line is refused by the parser with its kind and exit code 2.
inline void expect_refused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        auto cli = parse_cli(c.words);
        ASSERT_FALSE(cli) << ::testing::PrintToString(c.words);
        EXPECT_EQ(cli.error().kind, c.kind)
            << ::testing::PrintToString(c.words) << ": " << cli.error().message;
        EXPECT_EQ(cli.error().exit_code(), 2) << ::testing::PrintToString(c.words);
    }
}

}  // namespace vyn::cli::testing
