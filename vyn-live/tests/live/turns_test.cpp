// Echo and psyche turns over a scripted role runner: the brief and its
// context row, error texts and the timeout tests, the empty answer, the
// stdout tail's character boundary, the relayable events, and scrubbing of
// hostile output.
#include <gtest/gtest.h>

#include "vyn/live/live/turns.hpp"
#include "vyn/runtime/exec/runtime.hpp"

namespace vyn::live {
namespace {

struct ScriptedRunner final : runtime::RoleRunner {
    std::expected<runtime::RoleOutput, runtime::RuntimeError> next;
    mutable std::string role, input;

    std::expected<sys::Pid, runtime::RuntimeError> spawn_role(std::string_view,
                                                               const runtime::TemplateVars&) const override {
        return std::unexpected(runtime::RuntimeError::empty_command());
    }
    std::expected<runtime::SpawnedRole, runtime::RuntimeError> spawn_role_detached(
        std::string_view, const runtime::TemplateVars&) const override {
        return std::unexpected(runtime::RuntimeError::empty_command());
    }
    std::expected<runtime::RoleOutput, runtime::RuntimeError> run_role_bounded(
        std::string_view r, const runtime::TemplateVars&, std::chrono::nanoseconds,
        std::optional<std::string> in) const override {
        role = std::string(r);
        input = in.value_or("<none>");
        return next;
    }
};

runtime::RoleOutput output(std::string out, std::string err, std::optional<std::int32_t> code) {
    return runtime::RoleOutput{std::move(out), std::move(err), code};
}

TEST(EchoTurn, BriefRowAndFailures) {
    ScriptedRunner runner;
    std::vector<std::string> rows;
    LiveHooks hooks;
    hooks.history_append = [&](std::string_view id, std::string_view kind, std::string_view body) {
        rows.push_back(fmt::format("{}|{}|{}", id, kind, body));
    };
    runner.next = output("summary line\n\n  ", "", 0);
    auto brief = run_echo_commune(runner, hooks, "a1", {}, {"one", "two"}, std::chrono::seconds(1));
    ASSERT_TRUE(brief);
    EXPECT_EQ(*brief, "Source: echo-commune\nsummary line\n");
    EXPECT_EQ(runner.role, "echo_commune");
    EXPECT_EQ(runner.input, "one\ntwo\n");
    EXPECT_EQ(rows, (std::vector<std::string>{"a1|echo_commune|summary line\n\n  "}));

    runner.next = output("", "", 0);
    EXPECT_EQ(run_echo_commune(runner, hooks, "a1", {}, {}, std::chrono::seconds(1)), "Source: echo-commune\n\n");
    EXPECT_EQ(runner.input, "");

    rows.clear();
    runner.next = output("ignored", "  bad thing \n", 3);
    auto failed = run_echo_commune(runner, hooks, "a1", {}, {}, std::chrono::seconds(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "echo-commune exited Some(3): bad thing");
    EXPECT_FALSE(echo_error_is_timeout(failed.error()));
    EXPECT_TRUE(rows.empty()) << "a failed echo writes no row";

    runner.next = std::unexpected(runtime::RuntimeError::timeout("cmd", std::chrono::seconds(2)));
    failed = run_echo_commune(runner, hooks, "a1", {}, {}, std::chrono::seconds(2));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(echo_error_is_timeout(failed.error()));
    EXPECT_EQ(failed.error().text(), "echo-commune spawn failed: " +
                                         runtime::RuntimeError::timeout("cmd", std::chrono::seconds(2)).text());
    runner.next = std::unexpected(runtime::RuntimeError::spawn("no such file"));
    EXPECT_FALSE(echo_error_is_timeout(run_echo_commune(runner, hooks, "a1", {}, {}, {}).error()));
}

TEST(PsycheTurn, AnswerAndFailures) {
    ScriptedRunner runner;
    runner.next = output("\n\n<EVENT type=\"reply\">hi</EVENT>\n", "", 0);
    EXPECT_EQ(run_psyche_resume(runner, {}, "brief", {}), "\n\n<EVENT type=\"reply\">hi</EVENT>\n");
    EXPECT_EQ(runner.role, "psyche_resume");
    EXPECT_EQ(runner.input, "brief");

    runner.next = output(" \n\t ", "", 0);
    auto empty = run_psyche_resume(runner, {}, "", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "psyche turn produced no stdout (null-stdout shape — hazard 7.3)");

    runner.next = output("partial", " err \n", std::nullopt);
    auto exited = run_psyche_resume(runner, {}, "", {});
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().text(), "psyche turn exited None: err — inner stdout tail: partial");
    EXPECT_FALSE(psyche_turn_is_timeout(exited.error()));

    runner.next = std::unexpected(runtime::RuntimeError::timeout("cmd", std::chrono::seconds(1)));
    EXPECT_TRUE(psyche_turn_is_timeout(run_psyche_resume(runner, {}, "", {}).error()));
}

TEST(PsycheTurn, HostileOutputIsScrubbedAndBounded) {
    ScriptedRunner runner;
    runner.next = output("a\x1b[2Jb\r\n\x07\xff\xc2\x9b\tc\rd\n", "\x1b]0;x\x07", 0);
    EXPECT_EQ(run_psyche_resume(runner, {}, "", {}), "a\uFFFD[2Jb\r\n\uFFFD\uFFFD\uFFFD\tc\uFFFDd\n");
    runner.next = output("x", "\x1b[31m", 1);
    EXPECT_EQ(run_psyche_resume(runner, {}, "", {}).error().stderr_text, "\uFFFD[31m");

    EXPECT_EQ(live_scrub_output("ab\xe2\x82\xac", 4), "ab") << "never cut inside a character";
    EXPECT_EQ(live_scrub_output("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

TEST(StdoutTail, CutsAtACharacterBoundary) {
    EXPECT_EQ(stdout_tail(" \n "), "<EMPTY>");
    EXPECT_EQ(stdout_tail("  short \n"), "short");
    const std::string six(100, 'x'), five(500, 'y');
    EXPECT_EQ(stdout_tail(six + five), "…" + five);
    // The 500th byte from the end is the second byte of "€".
    const std::string tail = "\xe2\x82\xac" + std::string(498, 'z');
    EXPECT_EQ(stdout_tail("head" + tail), "…" + std::string(498, 'z'));
}

TEST(PsycheReplies, OnlyReplyAndNotifyEventsInOrder) {
    const auto replies = parse_psyche_replies(
        "plain\n<EVENT type=\"notify\">n1</EVENT>\r\n<EVENT type=\"msg\">m</EVENT>\n<EVENT>untyped</EVENT>\n"
        "<EVENT type=\"reply\">r1</EVENT>");
    EXPECT_EQ(replies, (std::vector<PsycheReply>{{PsycheReply::Kind::Notify, "n1"}, {PsycheReply::Kind::Reply, "r1"}}));
    EXPECT_TRUE(parse_psyche_replies("").empty());
}

}  // namespace
}  // namespace vyn::live
