// `vyn knock`'s entry: the bare form and its refusals, the directionality
// rule, the routing that puts both checks before any handler, the knock
// store's failure report, and the wording of a surface list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../group_test_support.hpp"
#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::knock_entry_test {

using namespace vyn::cli::testing;
namespace ka = knock_action;

// Ends in a newline because it is compared with stderr as printed. The builders below leave the
// newline off, since they also match error values, and the command cases add it.
const std::string no_such_surface =
    "KNOCK_NO_SUCH_SURFACE: nope is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, DIGEST, "
    "WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL). Case does not matter\n";

// `verb` is the subcommand the line resolved to, so the bare `vyn knock bob` is reported as
// `send`.
std::string both_text(std::string_view verb) {
    return fmt::format(
        "KNOCK_DIRECTIONALITY_BOTH: `vyn knock {}` takes --send-only or --send-receive, never both \u2014 "
        "they are opposite answers to the same question. Nothing was done",
        verb);
}

std::string unstated_text(std::string_view verb) {
    return fmt::format(
        "KNOCK_DIRECTIONALITY_UNSTATED: `vyn knock {}` needs exactly one of --send-receive (open your own "
        "side to them too) or --send-only (deliberately do not). Reach is not something to open by "
        "default. Nothing was done",
        verb);
}

std::string bare_args_text(std::string_view word) {
    return fmt::format(
        "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/`--send-receive` "
        "belong to the bare `vyn knock <target>` form. `vyn knock {}` takes its own arguments after the "
        "subcommand name; nothing was done",
        word);
}

// Stops at the resolved action: no handler runs and no store is touched, so a home directory is
// not needed.
std::expected<KnockAction, std::string> resolve(const Words& words) {
    return knock_args_resolve(command_of<command::Knock>(words));
}

TEST(KnockArgsResolve, TheBareFormIsASendAndASubcommandKeepsItsOwnArguments) {
    EXPECT_EQ(resolve({"knock", "bob", "--surfaces", "MSG,WEB", "--for", "me", "--send-receive"}),
              KnockAction(ka::Send{"bob", "MSG,WEB", "me", false, true}));
    // Giving neither direction flag is accepted at this stage. Both fields stay false and
    // `knock_directionality` refuses the line later.
    EXPECT_EQ(resolve({"knock", "bob"}), KnockAction(ka::Send{"bob", {}, {}, false, false}));
    // The words after a subcommand are its own, even the ones the bare form also takes.
    EXPECT_EQ(resolve({"knock", "send", "bob", "--send-only", "--for", "me"}),
              KnockAction(ka::Send{"bob", {}, "me", true, false}));
    EXPECT_EQ(resolve({"knock", "redeem", "c0de", "--send-only"}),
              KnockAction(ka::Redeem{"c0de", true, false}));
    EXPECT_EQ(resolve({"knock", "list", "--for", "me"}), KnockAction(ka::List{"me", false}));
}

// Flags placed before a subcommand belong to the bare form, so they are refused even where the
// subcommand takes the same flag itself, as in `--send-only send bob`.
TEST(KnockArgsResolve, RefusalsNameTheFormThatWasMeant) {
    const std::vector<std::pair<Words, std::string>> cases{
        {{"knock"},
         "KNOCK_NO_TARGET: name the endpoint to knock (`vyn knock <target>`), or pick a subcommand \u2014 "
         "`send`, `list`, `approve`, `deny`, `new-code`, `redeem`"},
        {{"knock", "--send-only"}, ""},
        {{"knock", "--send-only", "list"}, bare_args_text("list")},
        {{"knock", "--surfaces", "ALL", "new-code"}, bare_args_text("new-code")},
        {{"knock", "--for", "me", "deny", "k1"}, bare_args_text("deny")},
        {{"knock", "--send-receive", "redeem", "c0de", "--send-only"}, bare_args_text("redeem")},
        {{"knock", "--send-only", "send", "bob"}, bare_args_text("send")},
    };
    // An empty expected text in the table stands for this one, so the long message is written only
    // once.
    const std::string no_target = cases[0].second;
    for (const auto& [words, text] : cases) {
        auto r = resolve(words);
        ASSERT_FALSE(r) << ::testing::PrintToString(words);
        EXPECT_EQ(r.error(), text.empty() ? no_target : text) << ::testing::PrintToString(words);
    }
}

TEST(KnockDirectionality, ExactlyOneFlagSettlesIt) {
    // The value answers whether the caller's own side is opened too: false for --send-only, true
    // for --send-receive. With none or both of the flags there is no value, only the refusal.
    EXPECT_EQ(knock_directionality("send", true, false), false);
    EXPECT_EQ(knock_directionality("redeem", false, true), true);
    EXPECT_EQ(knock_directionality("send", false, false), std::unexpected(unstated_text("send")));
    EXPECT_EQ(knock_directionality("redeem", true, true), std::unexpected(both_text("redeem")));
}

struct Ran {
    int code;
    std::string out, err;
};

Ran run(const Words& words) {
    auto cli = parse_cli(words);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The early return then keeps a failed parse from being dereferenced, and its code of -1
    // cannot pass for the expected 1.
    EXPECT_TRUE(cli) << ::testing::PrintToString(words);
    if (!cli) return {-1, {}, {}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures have to be ended before the next call, as gtest allows one capture per stream
    // at a time.
    const int code = run_builtin_command(*cli);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Every refusal comes before the handler, so none depends on whether the
// handler is built; a line that passes every check reaches it.
TEST(KnockCommand, ChecksRunInOrderBeforeTheHandler) {
    test_support::TempDir dir;
    // The directory is named but not created, so the check at the end can tell whether any line of
    // the table wrote a knock store.
    test_support::ScopedEnv home("VYN_HOME", (dir.path / "home").c_str());
    // The lines with `nope` state a direction, or they would stop at the check before it. The last
    // two pass all the shared checks, so their texts are the refusals for an unknown code and for
    // an approval that names no grant; `approve` needs no direction.
    const std::vector<std::pair<Words, std::string>> cases{
        {{"knock", "bob"}, unstated_text("send") + "\n"},
        {{"knock", "bob", "--send-only", "--send-receive"}, both_text("send") + "\n"},
        {{"knock", "send", "bob"}, unstated_text("send") + "\n"},
        {{"knock", "redeem", "c0de", "--send-only", "--send-receive"}, both_text("redeem") + "\n"},
        {{"knock", "redeem", "c0de"}, unstated_text("redeem") + "\n"},
        // Argument resolution before directionality: the bare flags with a subcommand.
        {{"knock", "--send-only", "--send-receive", "redeem", "c0de"}, bare_args_text("redeem") + "\n"},
        {{"knock", "bob", "--send-only", "--surfaces", "nope"}, no_such_surface},
        {{"knock", "send", "bob", "--send-receive", "--surfaces", "MSG,nope"}, no_such_surface},
        {{"knock", "redeem", "c0de", "--send-receive"},
         "KNOCK_REDEEM_REFUSED: that code is not valid (unknown or expired)\n"},
        {{"knock", "approve", "k1"},
         "KNOCK_NAME_THE_GRANT: say what you are granting \u2014 --approve-requested to grant what was asked, or "
         "--surfaces <S1,S2> to grant less\n"},
    };
    for (const auto& [words, err] : cases) {
        const Ran r = run(words);
        EXPECT_EQ(r.code, 1) << ::testing::PrintToString(words);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(words);
        EXPECT_EQ(r.err, err) << ::testing::PrintToString(words);
    }
    EXPECT_FALSE(std::filesystem::exists(store::knocks_path_in(dir.path / "home")));  // nothing was written
}

TEST(KnockStoreOpen, AStoreThatDoesNotParseIsReportedAndLeftAsItIs) {
    test_support::TempDir dir;
    test_support::ScopedEnv home("VYN_HOME", dir.path.c_str());
    const auto path = store::knocks_path_in(dir.path);

    // A missing file and a broken one must not be confused: the first is an ordinary start, while
    // treating the second as empty would let the next save wipe out the knocks in it.
    auto empty = knock_store_open();  // no file yet: the empty store
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, policy::knock::KnockStore{});

    std::filesystem::create_directories(path.parent_path());
    // Cut off inside the array, so it cannot parse as JSON.
    const std::string broken = "{\"knocks\": [";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the store is opened.
    std::ofstream(path) << broken;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto opened = knock_store_open();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened);
    // The error is the exit code to return. The report has already gone to stderr, so a caller has
    // nothing more to print.
    EXPECT_EQ(opened.error(), 1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("KNOCK_DEGRADED: knock inbox at ")) << err;
    // The path in the middle changes from run to run, so the beginning, the end and the number of
    // lines are checked instead of the whole text.
    EXPECT_TRUE(err.ends_with(
        " cannot be listed or answered until it is repaired\nKNOCK_UNCHANGED: nothing was written\n"))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(test_support::read_file(path), broken);
}

TEST(SurfacesWords, AnEmptyListIsEverySurface) {
    // Empty means everything, not nothing: a caller that loses its list by mistake would announce
    // the widest grant there is.
    EXPECT_EQ(surfaces_words({}), "every surface");
    const std::vector<std::string> two{"MSG", "WEB"};
    EXPECT_EQ(surfaces_words(two), "MSG, WEB");
}

}  // namespace vyn::cli::knock_entry_test
