// The built binary: streams and exit codes of help, version, usage errors,
// the retired forms and a closed standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_binary.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

using test::run_vyn;
using ::testing::HasSubstr;

// The version text is compared whole, line break included, so the expected string has to change
// together with the binary's version. Stderr is checked for both options, so a stray notice there
// fails the test even when the exit code is 0.
TEST(Binary, VersionAndHelpOnStdout) {
    auto v = run_vyn({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "vyn 0.70.0\n");
    EXPECT_EQ(v.err, "");
    auto h = run_vyn({"--help"});
    EXPECT_EQ(h.exit_code, 0);
    // The line breaks on both sides pin this to a heading on a line of its own; the same words
    // inside a sentence would not match.
    EXPECT_THAT(h.out, HasSubstr("\nUser commands:\n"));
    EXPECT_THAT(h.out, HasSubstr("\nAgent commands:\n"));
    EXPECT_EQ(h.err, "");
}

// An empty argument list and a group name with no subcommand both count as a request for help and
// exit 0, while an unknown word exits 2 in the next test.
TEST(Binary, BareCommandsPrintHelpAndSucceed) {
    auto bare = run_vyn({});
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_THAT(bare.out, HasSubstr("User commands:"));
    EXPECT_TRUE(bare.out.ends_with("Print version\n\n"));  // the short help plus one line break
    auto group = run_vyn({"seal"});
    EXPECT_EQ(group.exit_code, 0);
    EXPECT_TRUE(group.out.starts_with("Wax seals: mint a citable proof of user authority over content\n"));
    EXPECT_EQ(group.err, "");
}

TEST(Binary, UsageErrorsOnStderrWithExit2) {
    // Each case keeps the offending word last, because the loop looks for args.back() in quotes.
    // The last case shows that --version, valid on its own, is an unknown option after a command.
    // Only the first element spells out its type; the loop's element type is deduced from it.
    for (auto args : {std::vector<std::string>{"frobnicate"}, {"send", "--bogus"}, {"send", "--version"}}) {
        auto r = run_vyn(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("'" + args.back() + "'"));
    }
    // The word typed was 'sned', so a quoted 'send' in the error can only be the suggested
    // spelling.
    auto near = run_vyn({"sned", "bob"});
    EXPECT_THAT(near.err, HasSubstr("'send'"));
}

TEST(Binary, ApiAndEndpointLines) {
    auto api = run_vyn({"api"});
    EXPECT_EQ(api.exit_code, 0);
    EXPECT_TRUE(api.out.starts_with("Harness-contract inbound surface (hook entry points)\n")) << api.out;
    EXPECT_EQ(api.err, "");

    auto late_option = run_vyn({"api", "listen", "a1", "--adapter", "tool1"});
    EXPECT_EQ(late_option.exit_code, 2);
    EXPECT_EQ(late_option.out, "");
    EXPECT_THAT(late_option.err, HasSubstr("'--adapter'"));

    // A credential in the wrong place is refused without being shown.
    auto stray = run_vyn({"api", "shutdown", "a1", "--token", "tok-S3CRET", "tok-S3CRET"});
    EXPECT_EQ(stray.exit_code, 2);
    // The same text is passed twice, after --token and as a surplus word. An error that quoted the
    // surplus word, as the usage errors above quote theirs, would print it here.
    EXPECT_THAT(stray.err, ::testing::Not(HasSubstr("S3CRET")));

    auto fork = run_vyn({"endpoint", "fork", "a", "b"});
    EXPECT_EQ(fork.exit_code, 2);
    EXPECT_EQ(fork.out, "");
    // A missing required option is named together with its placeholder, so the message shows what
    // to add.
    EXPECT_THAT(fork.err, HasSubstr("--subnet <SUBNET>"));

    auto help = run_vyn({"endpoint", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("  list           Merged endpoint listing (the bare "));
}

TEST(Binary, NodeAccessSubjectsExcludeEachOther) {
    auto r = run_vyn({"node", "access", "allow", "--endpoint", "a", "--any-of", "s"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Both options must appear in the error, so that the user sees which pair conflicts.
    EXPECT_THAT(r.err, HasSubstr("--endpoint <ID>"));
    EXPECT_THAT(r.err, HasSubstr("--any-of <SUBNET>"));
}

TEST(Binary, ClosedStdoutEndsSilentlyWithZero) {
    // With the reader gone, writing the help fails as a broken pipe. That must count as a normal
    // end, as when output is piped into a pager that quits early.
    auto r = run_vyn({"--help"}, /*close_stdout_reader=*/true);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Binary, RetiredForms) {
    auto knock = run_vyn({"knock", "approve", "7", "--mutual"});
    EXPECT_EQ(knock.exit_code, 1);
    EXPECT_EQ(knock.err,
              "KNOCK_FLAG_RETIRED: `vyn knock approve` no longer takes --mutual (retired 2026-08-04, "
              "releases#144) — "
              "an approval and a mint declare no directionality at all — accepting is your own side's act. "
              "To reach "
              "them back, knock back: `vyn knock <them> --send-receive`. Nothing was done\n");
    // Value-taking flags are skipped while scanning.
    auto value = run_vyn({"knock", "bob", "--surfaces", "--mutual", "--send-only"});
    // Here --mutual stands where the value of --surfaces belongs, so the scan has to step over it
    // instead of taking it for the retired flag.
    EXPECT_THAT(value.err, ::testing::Not(HasSubstr("KNOCK_FLAG_RETIRED")));

    auto run = run_vyn({"endpoint", "run", "x", "--no-such-flag"});
    EXPECT_EQ(run.exit_code, 2);
    // An ordinary usage error about --no-such-flag would also exit 2, so the prefix is what shows
    // that the retired form was recognised before its options were judged.
    EXPECT_TRUE(run.err.starts_with("ENDPOINT_RUN_RETIRED: "));
    EXPECT_TRUE(run.err.ends_with("press s).\n"));  // backquotes dropped without colour
    // A global option ahead of the words is enough to lose the retired notice, though the exit
    // code stays 2.
    auto later = run_vyn({"--json", "endpoint", "run"});
    EXPECT_EQ(later.exit_code, 2);
    EXPECT_THAT(later.err, ::testing::Not(HasSubstr("ENDPOINT_RUN_RETIRED")));
}

TEST(Binary, HelpColourFollowsTheStreamsVerdict) {
    // Both variables are cleared first, so that a setting in the shell that runs the tests cannot
    // decide the outcome.
    test_support::ScopedEnv no_force("CLICOLOR_FORCE", nullptr);
    test_support::ScopedEnv no_color("NO_COLOR", nullptr);
    auto plain = run_vyn({"--help"});  // a pipe: no colour, markup stripped
    EXPECT_THAT(plain.out, HasSubstr("agents: how-to <topic>"));
    EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("\x1b[")));
    // This is declared after no_force, which holds the same variable, so it is destroyed first and
    // the two settings are undone in reverse order.
    test_support::ScopedEnv force("CLICOLOR_FORCE", "1");
    auto colored = run_vyn({"--help"});
    // Code 36 sets a cyan foreground and 39 returns to the default one, so only the command is
    // coloured and "agents: " stays plain.
    EXPECT_THAT(colored.out, HasSubstr("agents: \x1b[36mhow-to <topic>\x1b[39m"));
}

TEST(Binary, HiddenProductVerb) {
    auto r = run_vyn({"vyn"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "vyn-core\n");
}

}  // namespace
}  // namespace vyn
