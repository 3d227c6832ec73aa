// The retired command lines refused before parsing.
#include <gtest/gtest.h>

#include "vyn/cli/program/retired_forms.hpp"

namespace vyn::cli {
namespace {

// Checks two functions that look at the raw argument list and return a refusal text, or nothing
// when the command line may go on. Each test passes its words through a helper that puts the
// program name in front, since both checks expect a full argv.
std::vector<std::string> argv_of(std::vector<std::string> words) {
    words.insert(words.begin(), "vyn");
    return words;
}

TEST(KnockRetiredFlag, ScansAfterKnockSkippingFlagValues) {
    struct Case {
        std::vector<std::string> words;
        // Empty means the words must pass unrefused; otherwise the whole text has to match,
        // including the subcommand it names.
        std::optional<std::string> refusal;
    };
    const std::string tail = " (retired 2026-08-04, releases#144) — ";
    // A retired spelling counts only where a flag could stand. In `--for --mutual` the second word
    // is the value of `--for`, and after `--` it is a plain word, so neither is refused.
    // `--for=--x` already carries its value, so the `--mutual` after it is refused.
    const std::vector<Case> cases{
        {{"knock", "bob", "--one-way"},
         "KNOCK_FLAG_RETIRED: `vyn knock` no longer takes --one-way" + tail +
             "say --send-only. Nothing was done"},
        {{"knock", "send", "bob", "--mutual"},
         "KNOCK_FLAG_RETIRED: `vyn knock send` no longer takes --mutual" + tail +
             "say --send-receive. Nothing was done"},
        {{"knock", "new-code", "--one-way"},
         "KNOCK_FLAG_RETIRED: `vyn knock new-code` no longer takes --one-way" + tail +
             "an approval and a mint declare no directionality at all — accepting is your own side's act. To "
             "reach "
             "them back, knock back: `vyn knock <them> --send-receive`. Nothing was done"},
        {{"--json", "knock", "bob", "--mutual"},
         "KNOCK_FLAG_RETIRED: `vyn knock` no longer takes --mutual" + tail +
             "say --send-receive. Nothing was done"},
        {{"knock", "send", "bob", "--for", "--mutual"}, {}},
        {{"knock", "bob", "--subnet", "--one-way", "--monic", "--mutual"}, {}},
        {{"knock", "send", "bob", "--", "--mutual"}, {}},
        {{"knock", "bob", "--for=--x", "--mutual"},
         "KNOCK_FLAG_RETIRED: `vyn knock` no longer takes --mutual" + tail +
             "say --send-receive. Nothing was done"},
        {{"send", "bob", "--mutual"}, {}},
        {{"knock", "bob", "--send-only"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(knock_retired_flag_check(argv_of(c.words)), c.refusal) << ::testing::PrintToString(c.words);
}

// The match is by position: words after `endpoint run` change nothing, while a `--json` in front
// of it moves the pair and the check returns nothing.
TEST(EndpointRunRetired, OnlyAsTheFirstTwoArguments) {
    auto message = endpoint_run_retired(argv_of({"endpoint", "run"}));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with(
        "ENDPOINT_RUN_RETIRED: `vyn endpoint run` has been retired. Name the step you mean:\n"
        "  vyn endpoint create <new-id>    mint a NEW endpoint (no session yet)\n"));
    EXPECT_FALSE(message->ends_with("\n"));
    EXPECT_TRUE(endpoint_run_retired(argv_of({"endpoint", "run", "x", "--bogus"})));
    EXPECT_FALSE(endpoint_run_retired(argv_of({"--json", "endpoint", "run"})));
    EXPECT_FALSE(endpoint_run_retired(argv_of({"endpoint"})));
    EXPECT_FALSE(endpoint_run_retired(argv_of({"endpoint", "list"})));
}

}  // namespace
}  // namespace vyn::cli
