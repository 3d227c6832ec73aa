// Pastes through `vyn rc` on a real terminal (a private tmux server) into the
// shipped bash adapter's shell, whose line editor asks for bracketed paste:
// a paste of several lines waits in its line buffer until Enter, whether rc
// learnt the mode from the screen it was shown on attaching or from the
// output since; a program that never asked gets plain text; and a clipboard
// pasted by a right click cannot end the paste early and type keys of its own.
// While the daemon writes to rc's terminal, what rc would read off the output
// (the paste and mouse modes) is still known to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "tmux_pane.hpp"
#include "two_daemons.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::rc_paste_tmux_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test::TmuxPane;
using test_support::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// A home whose daemon hosts `e1` with the shipped bash adapter. The shell's
// own start-up file comes from a HOME of the test's, so the prompt is known
// and nothing of the machine's user changes the line editor.
class BashHome : public test::BinaryHome {
  public:
    BashHome() : user_home_(file("user")), env_user_home_("HOME", user_home_.c_str()), work_(file("work")) {
        fs::create_directories(user_home_);
        fs::create_directories(work_);
        std::ofstream(user_home_ / ".bashrc") << "PS1='READY$ '\n";
    }
    ~BashHome() { (void)run_vyn({"node", "stop", "--force"}); }
    const fs::path& work() const { return work_; }

    void host_e1() {
        keep_access_policy();
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home()),
                                                    fs::path(VYN_SHARE_DIR) / "adapters" / "bash", 1));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(*this));
        // Made in the work folder, where its shell starts: the pasted lines name files there.
        const auto before = fs::current_path();
        fs::current_path(work_);
        auto created = run_vyn({"endpoint", "create", "e1", "--adapter", "bash"});
        fs::current_path(before);
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", "e1"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        // At its prompt before rc attaches: rc learns the paste mode from the
        // screen it is shown, not from the prompt being drawn.
        ASSERT_TRUE(eventually(
            [&] {
                auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home()), "e1");
                return dir && store::is_idle_in(*dir);
            },
            60s))
            << test::logs_of(home());
    }
    // `env`: assignments for rc's own environment (tmux gives a pane the PATH
    // of the client that starts it, whatever the session is given).
    std::string rc_command(const std::string& env = "") const {
        return fmt::format("{}'{}' rc e1; echo RC_EXIT=$?; exec sleep 120", env, VYN_BINARY);
    }

  private:
    fs::path user_home_;
    test_support::ScopedEnv env_user_home_;
    fs::path work_;
};

std::size_t count_of(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// No file appears for `window`: what would make one has had the time to run.
bool stays_absent(const fs::path& file, std::chrono::milliseconds window = 1500ms) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(file)) return false;
        std::this_thread::sleep_for(50ms);
    }
    return !fs::exists(file);
}

// The screen once `text` is on it twice: the pasted line's echo and cat's copy of it.
std::string wait_twice(TmuxPane& pane, const std::string& text) {
    return pane.wait_screen([&](const std::string& s) { return count_of(s, text) >= 2; });
}

// Whether the daemon holds the pane's terminal: it opens it only when rc hands
// it over, and closes it when it gives it back.
bool daemon_holds_terminal(const test::BinaryHome& h, TmuxPane& pane) {
    std::string tty = pane.display("#{pane_tty}");
    while (!tty.empty() && (tty.back() == '\n' || tty.back() == '\r')) tty.pop_back();
    const auto pid = h.daemon_pid();
    if (tty.empty() || !pid) return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", *pid), ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == fs::path(tty)) return true;
    }
    return false;
}

// Waits until rc has handed its terminal to the daemon.
void expect_handed(const test::BinaryHome& h, TmuxPane& pane) {
    ASSERT_TRUE(eventually([&] { return daemon_holds_terminal(h, pane); }, 20s))
        << "rc never handed its terminal over\n"
        << test_support::read_file(h.home() / "logs" / "obs" / "rc-attach.log");
}

// Ends cat and the shell under rc: rc ends 0.
void end_cat_and_shell(TmuxPane& pane) {
    pane.keys({"C-d"});
    pane.literal("exit");
    pane.keys({"Enter"});
    const std::string shot = pane.wait_for("RC_EXIT=");
    EXPECT_THAT(shot, HasSubstr("RC_EXIT=0")) << shot;
}

TEST(RcPasteTmuxE2e, APasteOfLinesWaitsForEnterAndAProgramThatNeverAskedGetsPlainText) {
    const auto tmux = test::tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    BashHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    TmuxPane pane(*tmux, h.work(), h.rc_command());
    ASSERT_TRUE(pane.ok()) << pane.error();
    ASSERT_THAT(pane.wait_for("READY$"), HasSubstr("READY$")) << test::logs_of(h.home());

    // Pasted at the prompt rc found on attaching, and again at one drawn since.
    for (const auto& [first, second] : {std::pair{"p1", "p2"}, std::pair{"p3", "p4"}}) {
        SCOPED_TRACE(first);
        const fs::path a = h.work() / first, b = h.work() / second;
        pane.paste(fmt::format("touch {}\ntouch {}", first, second));
        const std::string shot = pane.wait_for(fmt::format("touch {}", second));
        ASSERT_THAT(shot, HasSubstr(fmt::format("READY$ touch {}", first))) << shot;
        EXPECT_TRUE(stays_absent(a)) << pane.screen();
        EXPECT_FALSE(fs::exists(b));
        const std::size_t prompts = count_of(pane.screen(), "READY$");
        pane.keys({"Enter"});
        EXPECT_TRUE(eventually([&] { return fs::exists(a) && fs::exists(b); }, 20s)) << pane.screen();
        pane.wait_screen([&](const std::string& s) { return count_of(s, "READY$") > prompts; });
    }

    // `cat -v` asks for no brackets: the paste reaches it as the text alone.
    // The echo is output after the shell took the line and switched the mode
    // off, so rc has seen the switch once the echo is on the screen.
    pane.literal("echo cat-$((2+3)); cat -v");
    pane.keys({"Enter"});
    pane.wait_for("\ncat-5\n");
    pane.paste("plain-paste\n");
    std::string shot = wait_twice(pane, "plain-paste");
    EXPECT_THAT(shot, Not(HasSubstr("200~"))) << shot;
    EXPECT_THAT(shot, Not(HasSubstr("201~"))) << shot;
    end_cat_and_shell(pane);
}

// The program switches bracketed paste off in one sequence with another mode,
// while the daemon writes its output to rc's terminal: the terminal's paste
// brackets are on again all the same, so a paste still reaches rc whole, and
// rc passes the program its text alone, no control character of it.
TEST(RcPasteTmuxE2e, APasteIntoAProgramThatSwitchedBracketsOffIsStillCleanedByRc) {
    const auto tmux = test::tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    BashHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    TmuxPane pane(*tmux, h.work(), h.rc_command());
    ASSERT_TRUE(pane.ok()) << pane.error();
    ASSERT_THAT(pane.wait_for("READY$"), HasSubstr("READY$")) << test::logs_of(h.home());
    // The switch goes from the daemon, which holds the terminal before the
    // line is typed and still once its output is shown.
    ASSERT_NO_FATAL_FAILURE(expect_handed(h, pane));
    pane.literal("printf '\\033[?1000;2004l'; echo cat-$((2+3)); cat -v");
    pane.keys({"Enter"});
    pane.wait_for("\ncat-5\n");
    ASSERT_TRUE(daemon_holds_terminal(h, pane)) << "rc took its terminal back before the switch was shown";
    pane.paste("left\x01right\n");
    const std::string shot = wait_twice(pane, "leftright");
    EXPECT_THAT(shot, Not(HasSubstr("^A"))) << shot;
    EXPECT_EQ(count_of(shot, "leftright"), 2u) << shot;
    end_cat_and_shell(pane);
}

// The program asks for mouse reports while the daemon writes its output to
// rc's terminal: rc learns it when the terminal comes back to it, and the
// wheel that brought it back reaches the program as a report.
TEST(RcPasteTmuxE2e, MouseModesSwitchedWhileTheDaemonHeldTheTerminalAreRcsOnceItIsBack) {
    const auto tmux = test::tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    BashHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    TmuxPane pane(*tmux, h.work(), h.rc_command());
    ASSERT_TRUE(pane.ok()) << pane.error();
    ASSERT_THAT(pane.wait_for("READY$"), HasSubstr("READY$")) << test::logs_of(h.home());
    ASSERT_NO_FATAL_FAILURE(expect_handed(h, pane));
    pane.literal("printf '\\033[?1002;1006h'; echo cat-$((2+3)); cat -v");
    pane.keys({"Enter"});
    pane.wait_for("\ncat-5\n");
    ASSERT_TRUE(daemon_holds_terminal(h, pane)) << "rc took its terminal back before the switch was shown";
    pane.bytes("\x1b[<64;20;5M");
    pane.literal("x");
    pane.keys({"Enter"});
    const std::string shot = pane.wait_for("^[[<64;20;5Mx\n");
    EXPECT_THAT(shot, HasSubstr("^[[<64;20;5Mx\n")) << shot;
    end_cat_and_shell(pane);
}

TEST(RcPasteTmuxE2e, ARightClickPasteCannotEndItsBracketsAndTypeKeys) {
    const auto tmux = test::tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    BashHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    const fs::path injected = h.work() / "injected";
    // The clipboard as a hostile page leaves it: an end of paste, a command, and Enter.
    const fs::path bin = h.file("bin");
    fs::create_directories(bin);
    const std::string clipboard =
        std::string("#!/bin/sh\nprintf 'echo SAFE-TEXT\\033[201~; touch injected\\r'\n");
    test::write_executable(bin / "xclip", clipboard);
    test::write_executable(bin / "wl-paste", clipboard);
    TmuxPane pane(*tmux, h.work(),
                  h.rc_command(fmt::format("DISPLAY=:99 PATH='{}':\"$PATH\" ", bin.string())));
    ASSERT_TRUE(pane.ok()) << pane.error();
    ASSERT_THAT(pane.wait_for("READY$"), HasSubstr("READY$")) << test::logs_of(h.home());

    // A right click (SGR mouse report, press and release) pastes the clipboard.
    pane.bytes("\x1b[<2;20;5M\x1b[<2;20;5m");
    std::string shot = pane.wait_for("touch injected");
    ASSERT_THAT(shot, HasSubstr("READY$ echo SAFE-TEXT")) << shot;
    EXPECT_TRUE(stays_absent(injected)) << pane.screen();
    EXPECT_THAT(pane.screen(), Not(HasSubstr("\nSAFE-TEXT")));
    // Enter runs the line as it was shown, the end marker's ESC gone from it.
    pane.keys({"Enter"});
    EXPECT_TRUE(eventually([&] { return fs::exists(injected); }, 20s)) << pane.screen();
    shot = pane.wait_for("\nSAFE-TEXT[201~");
    EXPECT_THAT(shot, HasSubstr("\nSAFE-TEXT[201~")) << shot;
}

}  // namespace
}  // namespace vyn::rc_paste_tmux_e2e_test
