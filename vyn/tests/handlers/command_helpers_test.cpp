// The shared decisions of the handlers. The kick prompt runs in a forked child
// whose standard input is a pipe or a real pseudo-terminal, so what it reads
// (or leaves unread) is the terminal's own behaviour, not a stand-in's.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vyn/cli/handlers/command_helpers.hpp"

namespace vyn::cli::command_helpers_test {
namespace {

// Pins the decisions that several handlers share and, for the kick prompt, the exact text it
// writes to standard error. The prompt tests pass a pipe end or a pseudo-terminal to
// confirm_in_child, which forks, makes that descriptor the child's standard input and returns the
// exit status and captured stderr as a ConfirmRun. drain_fd reads until end of file or an error
// and retries after a signal, so a caller must first close its own copy of the write end or the
// read never ends. The other tests need no process and compare inputs with expected values.
std::string drain_fd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The default code of -1 is also what a failed pipe returns, so a run that never started cannot
// pass for an answer of yes or no.
struct ConfirmRun {
    int code = -1;  // 0 yes, 1 no, anything else: the child failed
    std::string err;
};

// go_take_confirm in a child whose standard input is `stdin_fd`.
ConfirmRun confirm_in_child(int stdin_fd, const std::string& id, const std::optional<std::string>& driver) {
    int err[2];
    if (::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stdin_fd, 0);
        ::dup2(err[1], 2);
        ::close(err[0]);
        // The answer travels to the parent as an exit status. The child leaves through _exit so
        // that it neither returns into the test runner nor flushes stdio buffers copied from the
        // parent.
        const bool yes = go_take_confirm(id, driver);
        ::_exit(yes ? 0 : 1);
    }
    ::close(err[1]);
    ConfirmRun run;
    // Read to the end before waiting: a child that filled the pipe would block on its write while
    // the parent blocked in waitpid.
    run.err = drain_fd(err[0]);
    ::close(err[0]);
    int status = 0;
    // A signal can interrupt waitpid before the child is reaped, so only that error repeats the
    // call.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1, which matches neither
    // expected code.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(GoTakeConfirm, WithoutATerminalRefusesAndReadsNothing) {
    const std::string expected_line =
        "GO_CONTROLLED:ep1: someone is at its controls (currently driven from n1) and there is no terminal "
        "here to confirm a kick — take it deliberately with `vyn rc ep1 --take`, or watch without disturbing "
        "them with `vyn rc ep1 --view`\n";
    // The same refusal with and without a known driver: only the "(currently driven from n1)" part
    // comes and goes.
    for (const auto& [driver, line] :
         {std::pair{std::optional<std::string>("n1"), expected_line},
          std::pair{std::optional<std::string>(),
                    std::string("GO_CONTROLLED:ep1: someone is at its controls and "
                                "there is no terminal here to confirm a kick — take "
                                "it deliberately with `vyn rc ep1 --take`, or watch "
                                "without disturbing them with `vyn rc ep1 --view`\n")}}) {
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        // Two bytes fit in the pipe's buffer, so this cannot block although nobody is reading yet.
        // The write end is then closed, which lets the later drain reach end of file.
        ASSERT_EQ(::write(in[1], "y\n", 2), 2);
        ::close(in[1]);
        // Parent and child share one pipe, so any byte the child consumed would be missing when
        // the parent drains it afterwards.
        const ConfirmRun run = confirm_in_child(in[0], "ep1", driver);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, line);
        // A "y" waiting on a script's input is neither taken for an answer nor consumed.
        EXPECT_EQ(drain_fd(in[0]), "y\n");
        ::close(in[0]);
    }
}

// The accepted answers are y, Y, yes and YES once surrounding blanks are removed. Mixed case such
// as "Yes", a longer word, inner blanks, an empty line and end of input all count as no.
TEST(GoTakeConfirm, OnATerminalOnlyAPlainYesTakes) {
    struct Case {
        std::string typed;
        int code;
    };
    // "\x04" is end of input at the start of a line.
    const std::vector<Case> cases{
        {" yes \n", 0}, {"y\n", 0},  {"Y\n", 0},    {"YES\n", 0}, {"\tyes\n", 0}, {"Yes\n", 1},
        {"yEs\n", 1},   {"no\n", 1}, {"yess\n", 1}, {"\n", 1},    {"y es\n", 1},  {"\x04", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.typed));
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Typed ahead: the line discipline holds it until the prompt reads.
        ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        // Standard error goes to a separate pipe, so the terminal's echo of the typed text does
        // not mix with the prompt compared below.
        const ConfirmRun run = confirm_in_child(slave, "ep1", "n1");
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(
            run.err,
            "'ep1' is being driven (currently driven from n1). Kick them off and take control? [y/N]: ");
        ::close(slave);
        ::close(master);
    }
    // No driver known: the question has no suffix.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::write(master, "n\n", 2), 2);
    // Only the wording is compared here; the typed "n" is there so that the child's read finishes.
    EXPECT_EQ(confirm_in_child(slave, "ep2", std::nullopt).err,
              "'ep2' is being driven. Kick them off and take control? [y/N]: ");
    ::close(slave);
    ::close(master);
}

TEST(OrderByPreference, PreferredFirstThenTheRestEachOnce) {
    using V = std::vector<std::string>;
    // In the first row "x" is preferred but not among the names, so it is dropped, while "b" is in
    // no preference and follows at the end. In the second row repeats on either side collapse: a,
    // b, a by b, b gives b, a.
    const std::vector<std::tuple<V, V, V>> cases{
        {{"b", "a", "c"}, {"c", "x", "a"}, {"c", "a", "b"}},
        {{"a", "b", "a"}, {"b", "b"}, {"b", "a"}},
        {{"a", "b"}, {}, {"a", "b"}},
        {{}, {"a"}, {}},
    };
    for (const auto& [names, preferred, expected] : cases)
        EXPECT_EQ(order_by_preference(names, preferred), expected)
            << ::testing::PrintToString(names) << " by " << ::testing::PrintToString(preferred);
}

TEST(HomeSubnetChoice, PassesDecisionsThroughAndOrdersTheAmbiguous) {
    using Decision = std::expected<std::optional<std::string>, store::HomeError>;
    using Kind = HomeSubnetChoice::Kind;
    // "lab" is one of the ambiguous subnets below and "gone" is not, so the order must come from
    // the candidates and not simply from this list.
    const std::vector<std::string> recent{"lab", "gone"};
    const Decision one = std::optional<std::string>("home");
    const Decision none = std::optional<std::string>();
    const Decision not_member =
        std::unexpected(store::HomeError{store::HomeError::Kind::NotMember, "elsewhere", {}});
    // The candidates start as work, lab, play. Moving the recent "lab" to the front gives lab,
    // work, play, with the other two keeping their relative order.
    const Decision several =
        std::unexpected(store::HomeError{store::HomeError::Kind::MultiSubnet, {}, {"work", "lab", "play"}});

    EXPECT_EQ(home_subnet_choice(one, true, recent), (HomeSubnetChoice{Kind::Use, "home", {}, {}}));
    // No home subnet is still a successful decision: the kind is Use with an empty name, not an
    // error.
    EXPECT_EQ(home_subnet_choice(none, false, recent), (HomeSubnetChoice{Kind::Use, std::nullopt, {}, {}}));
    EXPECT_EQ(home_subnet_choice(not_member, true, recent),
              (HomeSubnetChoice{Kind::NotMember, std::nullopt, "elsewhere", {}}));
    const std::vector<std::string> ordered{"lab", "work", "play"};
    EXPECT_EQ(home_subnet_choice(several, false, recent),
              (HomeSubnetChoice{Kind::Ambiguous, std::nullopt, {}, ordered}));
    // The flag matters only for the ambiguous decision in these cases: true turns it into a
    // proposal of the first ordered name, "lab", and false leaves it as Ambiguous with no name
    // chosen.
    EXPECT_EQ(home_subnet_choice(several, true, recent),
              (HomeSubnetChoice{Kind::Propose, "lab", {}, ordered}));
}

// The first switch drops the Adapters leg. The second splits FetchApply into FetchOnly and
// ApplyFinish, and when adapters are kept they run between those two.
TEST(CompositeUpdatePlan, LegsForEachPairOfSwitches) {
    using L = UpdateLeg;
    EXPECT_EQ(composite_update_plan(false, false), (std::vector{L::FetchApply, L::Adapters}));
    EXPECT_EQ(composite_update_plan(true, false), (std::vector{L::FetchApply}));
    EXPECT_EQ(composite_update_plan(false, true), (std::vector{L::FetchOnly, L::Adapters, L::ApplyFinish}));
    EXPECT_EQ(composite_update_plan(true, true), (std::vector{L::FetchOnly, L::ApplyFinish}));
    // The legs are numbered codes; the numbers are part of the plan's meaning.
    EXPECT_EQ(static_cast<int>(L::FetchApply), 0);
    // With FetchApply at 0 and ApplyFinish at 3, inserting or reordering a leg in a way that
    // shifts either end fails here.
    EXPECT_EQ(static_cast<int>(L::ApplyFinish), 3);
}

TEST(UpdateMessageDirective, TrimmedOutputDecides) {
    using K = UpdateMessageDirective::Kind;
    // The output is trimmed first and then compared whole and case-sensitively with the marker. A
    // marker followed by more words, or in capitals, is therefore ordinary text to show.
    const std::vector<std::pair<std::string, UpdateMessageDirective>> cases{
        {"", {K::Nothing, ""}},
        {" \n\n\t", {K::Nothing, ""}},
        {"!!update-message!!\n", {K::ManifestMessage, ""}},
        {"  restart your shell \n", {K::Text, "restart your shell"}},
        {"!!update-message!! and more", {K::Text, "!!update-message!! and more"}},
        {"!!UPDATE-MESSAGE!!", {K::Text, "!!UPDATE-MESSAGE!!"}},
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(update_message_directive(output), expected) << ::testing::PrintToString(output);
}

TEST(SmallLabels, AdminKeyAndModeWords) {
    EXPECT_EQ(admin_key_label("lab"), "lab (admin)");
    EXPECT_EQ(subnet_mode_word(store::AccessMode::Open), "open");
    EXPECT_EQ(subnet_mode_word(store::AccessMode::Closed), "closed");
}

}  // namespace
}  // namespace vyn::cli::command_helpers_test
