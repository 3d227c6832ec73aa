// `vyn rc` of the built binary on pseudo-terminals, against a real daemon
// hosting a shell from a test adapter: control, resize, view, take over,
// detach and the terminal put back; `vyn go` attaching; piped input; the
// reconnect after the daemon came back, and a detach during its countdown; a
// seal ceremony run on the overlay; the engine room brought up with its code;
// and the bring-up code prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::rc_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyScreen;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// A harness adapter whose session is an interactive shell with a plain prompt.
void write_shell_adapter(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"testsh\"\nversion = \"1\"\n"
                                            "min_vyn_core_version = \"0.1\"\n"
                                            "[session.self]\n"
                                            "command = \"env PS1=READY$ TERM=xterm bash --norc --noprofile -i\"\n";
}

// A home whose daemon hosts `e1`, a shell session; the daemon goes with the test.
class ShellHome : public test::BinaryHome {
  public:
    ~ShellHome() { (void)run_vyn({"node", "stop", "--force"}); }
    // `create_args` go to `vyn endpoint create e1` (a subnet, say).
    void host_e1(const std::vector<std::string>& create_args = {}, const std::string& config = "") {
        keep_access_policy();
        write_shell_adapter(file("testsh"));
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home()), file("testsh"), 1));
        if (config.empty())
            ASSERT_NO_FATAL_FAILURE(test::start_daemon(*this));
        else
            ASSERT_NO_FATAL_FAILURE(test::start_daemon(*this, config));
        std::vector<std::string> create{"endpoint", "create", "e1", "--adapter", "testsh"};
        create.insert(create.end(), create_args.begin(), create_args.end());
        auto created = run_vyn(create);
        ASSERT_EQ(created.exit_code, 0) << created.err;
        start_e1();
    }
    void start_e1() {
        auto started = run_vyn({"endpoint", "start", "e1"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
    }
    std::string logs() const { return test::logs_of(home()); }
    std::string obs(const std::string& name) const { return read_file(home() / "logs" / "obs" / name); }
};

// `vyn <args>` on a terminal, then its exit status and the terminal's settings
// as the shell after it sees them.
std::vector<std::string> on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\"; echo RC_EXIT=$?; stty -a", VYN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The terminal is back in cooked mode with echo once rc is gone.
void expect_terminal_restored(PtyScreen& screen) {
    ASSERT_TRUE(screen.wait_for("RC_EXIT=0")) << screen.text();
    ASSERT_TRUE(screen.wait_for("icanon", 20s, screen.text().find("RC_EXIT=0"))) << screen.text();
    const std::string after = screen.text().substr(screen.text().find("RC_EXIT=0"));
    EXPECT_THAT(after, HasSubstr(" icanon"));
    EXPECT_THAT(after, HasSubstr(" echo "));
    EXPECT_THAT(after, ::testing::Not(HasSubstr("-icanon")));
}

TEST(RcE2e, ControlsViewsTakesOverAndDetachesAHostedShell) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());

    // `vyn go` on a live endpoint nobody drives attaches; Ctrl+B d leaves it running.
    {
        PtyScreen go(on_terminal({"go", "e1"}));
        ASSERT_TRUE(go.wait_for("READY$")) << go.text() << h.logs();
        go.type("\x02" "d");
        ASSERT_TRUE(go.wait_for("[detached \u2014 'e1' still running]")) << go.text();
        expect_terminal_restored(go);
    }

    PtyScreen ctl(on_terminal({"rc", "e1"}));
    ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();
    ctl.type("echo hi-$((6*7))\r");
    ASSERT_TRUE(ctl.wait_for("hi-42")) << ctl.text();
    // The remote terminal follows the console's size.
    // The new size travels to the host on its own, so a `stty size` typed at
    // once may still read the old one: ask again until the new one shows.
    ctl.resize({40, 120});
    bool resized = false;
    for (int attempt = 0; attempt < 30 && !resized; ++attempt) {
        const std::size_t seen = ctl.size();
        ctl.type("stty size\r");
        resized = ctl.wait_for("40 120", std::chrono::seconds(2), seen);
    }
    ASSERT_TRUE(resized) << ctl.text();
    // Ctrl+B twice sends one Ctrl+B; Ctrl+B and another key send both.
    // The line is typed once `read` has the terminal (bash's own line editor reads Ctrl+B itself).
    ctl.type("echo go-$((1+1)); read -r l; printf '[%s]\\n' \"$l\" | cat -v\r");
    ASSERT_TRUE(ctl.wait_for("go-2")) << ctl.text();
    ctl.type("\x02\x02q\x02x\r");
    ASSERT_TRUE(ctl.wait_for("[^Bq^Bx]")) << ctl.text();

    // A viewer sees the session and its size; what it types goes nowhere.
    PtyScreen viewer(on_terminal({"rc", "e1", "--view"}), {30, 100});
    ASSERT_TRUE(viewer.wait_for("[viewing 120x40 \u2014 your terminal is 100x30]")) << viewer.text();
    ASSERT_TRUE(viewer.wait_for("hi-42")) << viewer.text();
    viewer.type("echo viewer-$((1+2))\r");
    ctl.type("echo ctl-$((2+2))\r");
    ASSERT_TRUE(viewer.wait_for("ctl-4")) << viewer.text();
    EXPECT_THAT(ctl.text(), ::testing::Not(HasSubstr("viewer-3")));

    // Another controller is told who drives it, and attaches nothing.
    const std::string guidance =
        "'e1' is controlled by another window on this machine.\n"
        "  vyn rc e1 --view   to watch read-only\n"
        "  vyn rc e1 --take   to take control (kicks another window on this machine)\n";
    test::Run second;
    EXPECT_TRUE(eventually(
        [&] {
            second = run_vyn({"rc", "e1"});
            return second.out == guidance;
        },
        30s))
        << second.out << second.err;
    EXPECT_EQ(second.exit_code, 0);

    // A take displaces the controller, whose terminal is put back.
    PtyScreen taker(on_terminal({"rc", "e1", "--take"}));
    ASSERT_TRUE(ctl.wait_for("[displaced \u2014 'e1' was taken over by ")) << ctl.text() << h.logs();
    expect_terminal_restored(ctl);
    EXPECT_THAT(ctl.text(), HasSubstr("\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H"));
    ASSERT_TRUE(taker.wait_for("ctl-4")) << taker.text();

    viewer.type("\x02" "d");
    ASSERT_TRUE(viewer.wait_for("[detached \u2014 'e1' still running]")) << viewer.text();
    expect_terminal_restored(viewer);

    taker.type("exit 3\r");
    ASSERT_TRUE(taker.wait_for("[session 'e1' ended (3)]")) << taker.text() << h.logs();
    expect_terminal_restored(taker);

    // A session hosted here is attached on rc's own broker connection: no
    // node-to-node connection, no stream.
    EXPECT_THAT(h.obs("rc-establish.log"),
                ::testing::ContainsRegex("t=[0-9]+ RC_ESTABLISH est_seq=0 endpoint=e1 intent=take conn=0 "
                                         "session=[0-9]+ stream=0 remote=-\n"));
}

// A control attach made the moment the last one detached takes the session:
// the record it reads the driver from names no one once the detach is done
// (it named the window that left until the broker's next listing). Then one
// rc killed outright: the broker lets go of its seat as the connection ends,
// and the record says so without waiting for a listing either.
TEST(RcE2e, AttachesAtOnceAfterADetachAndAfterAKilledController) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    const auto e1_dir = store::endpoint_dir_in(store::join_endpoint_root(h.home()), "e1");
    ASSERT_TRUE(e1_dir.has_value());
    for (int round = 0; round < 3; ++round) {
        PtyScreen ctl(on_terminal({"rc", "e1"}));
        ASSERT_TRUE(ctl.wait_for("READY$")) << "round " << round << ": " << ctl.text() << h.logs();
        ctl.type(fmt::format("echo round-$(({}+100))\r", round));
        ASSERT_TRUE(ctl.wait_for(fmt::format("round-{}", round + 100))) << ctl.text();
        // Once a listing wrote this window into the record: the next attach is
        // refused while the record still names it.
        ASSERT_TRUE(eventually(
            [&] {
                auto info = store::info_read(*e1_dir);
                return info && info->controlled;
            },
            10s));
        ctl.type("\x02" "d");
        ASSERT_TRUE(ctl.wait_for("[detached \u2014 'e1' still running]")) << ctl.text();
        ASSERT_TRUE(ctl.wait_for("RC_EXIT=0")) << ctl.text();
        auto info = store::info_read(*e1_dir);
        ASSERT_TRUE(info.has_value());
        EXPECT_FALSE(info->driven_by.has_value()) << "round " << round << ": " << *info->driven_by;
        EXPECT_FALSE(info->controlled) << "round " << round;
    }

    // rc killed: no detach is sent, the connection just ends. The brain is
    // paused meanwhile, so that no session listing of its own restamps the
    // record and hides the fault; the broker's restamp alone must clear it.
    for (int round = 0; round < 2; ++round) {
        PtyScreen killed(std::vector<std::string>{VYN_BINARY, "rc", "e1"});
        ASSERT_TRUE(killed.wait_for("READY$")) << killed.text() << h.logs();
        ASSERT_TRUE(eventually(
            [&] {
                auto info = store::info_read(*e1_dir);
                return info && info->controlled;
            },
            10s));
        const auto brain = test::brain_pid_of(h.home());
        ASSERT_TRUE(brain) << read_file(h.home() / "brain.ready");
        ASSERT_EQ(::kill(*brain, SIGSTOP), 0);
        killed.kill();
        const bool cleared = eventually(
            [&] {
                auto info = store::info_read(*e1_dir);
                return info && !info->controlled && !info->driven_by;
            },
            5s);
        ::kill(*brain, SIGCONT);
        EXPECT_TRUE(cleared) << "round " << round << ": the record still names the killed controller";
    }
    PtyScreen after(on_terminal({"rc", "e1"}));
    ASSERT_TRUE(after.wait_for("READY$")) << after.text() << h.logs();
    after.type("\x02" "d");
    ASSERT_TRUE(after.wait_for("RC_EXIT=0")) << after.text();
}

// A key through rc goes to the hosted session as a binary frame and its echo
// comes back as one: keys typed one write each, without waiting, show in the
// order typed; keys typed while the session floods the terminal all arrive,
// after the flood; and after a detach a new rc takes the session up, with the
// screen as it was left, and types on in binary frames again.
TEST(RcE2e, KeysAndEchoesGoAsBinaryFramesInOrderThroughAFloodAndAcrossADetach) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789";
    {
        PtyScreen ctl(on_terminal({"rc", "e1"}));
        ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();
        for (char c : "echo " + typed)
            ctl.type(std::string(1, c));
        ASSERT_TRUE(ctl.wait_for("echo " + typed)) << ctl.text();
        const std::size_t line = ctl.size();
        ctl.type("\r");
        ASSERT_TRUE(ctl.wait_for(typed + "\r\n", 60s, line)) << ctl.text();

        const std::size_t flood = ctl.size();
        ctl.type("seq 1 100000; echo flood-$((4*4))\r");
        ASSERT_TRUE(ctl.wait_for("\r\n2000\r\n", 60s, flood)) << ctl.text().substr(flood);
        for (char c : std::string("echo typed-$((5*5))\r"))
            ctl.type(std::string(1, c));
        ASSERT_TRUE(ctl.wait_for("\n100000\r\n", 120s, flood)) << ctl.text().substr(ctl.size() - 2000);
        ASSERT_TRUE(ctl.wait_for("flood-16", 60s, flood)) << ctl.text().substr(ctl.size() - 2000);
        ASSERT_TRUE(ctl.wait_for("typed-25", 60s, flood)) << ctl.text().substr(ctl.size() - 2000);

        ctl.type("\x02" "d");
        ASSERT_TRUE(ctl.wait_for("[detached \u2014 'e1' still running]")) << ctl.text().substr(ctl.size() - 2000);
        expect_terminal_restored(ctl);
    }
    // The detach lets go of the controller's seat as the broker sees the
    // connection end: an attach just before that is told who holds it.
    std::unique_ptr<PtyScreen> attached;
    for (int attempt = 0; attempt < 50 && !attached; ++attempt) {
        auto screen = std::make_unique<PtyScreen>(on_terminal({"rc", "e1"}));
        if (screen->wait_for("RC_EXIT=", 3s) && screen->text().find("is controlled by") != std::string::npos) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        attached = std::move(screen);
    }
    ASSERT_TRUE(attached) << h.logs();
    PtyScreen& again = *attached;
    ASSERT_TRUE(again.wait_for("typed-25")) << again.text() << h.logs();
    for (char c : std::string("echo back-$((7*7))\r"))
        again.type(std::string(1, c));
    ASSERT_TRUE(again.wait_for("back-49")) << again.text();
    again.type("\x02" "d");
    ASSERT_TRUE(again.wait_for("[detached \u2014 'e1' still running]")) << again.text();

    // Both attaches spoke binary frames: the broker answered each subscription so.
    const std::string trace = h.obs("rc-attach.log");
    std::size_t binary = 0;
    for (std::size_t at = trace.find("frames=binary"); at != std::string::npos; at = trace.find("frames=binary", at + 1))
        ++binary;
    EXPECT_EQ(binary, 2u) << trace;
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("frames=json")));
}

// The numbers `seq 1 N` printed, as the screen shows them from `from`: each
// once, in order, one to a line; or the first that is not.
std::optional<std::string> sequence_fault(const std::string& text, std::size_t from, int n) {
    std::size_t at = from;
    for (int i = 1; i <= n; ++i) {
        const std::string line = std::to_string(i) + "\r\n";
        if (text.compare(at, line.size(), line) != 0)
            return fmt::format("{} missing at {}: {:?}", i, at, text.substr(at > 40 ? at - 40 : 0, 80));
        at += line.size();
    }
    return std::nullopt;
}

// rc hands its terminal to the daemon when nothing of its own is on it: the
// keys reach the shell in order and its output the screen whole, across the
// switches (an escape sequence and the prefix key brought back to rc, a
// resize, an output flood past the daemon's backlog) and rc's exit.
TEST(RcE2e, TheTerminalHandedToTheDaemonCarriesEveryKeyAndByteAcrossEachSwitch) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    PtyScreen ctl(on_terminal({"rc", "e1"}));
    ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();
    for (char c : std::string("echo one-$((1+1))\r"))
        ctl.type(std::string(1, c));
    ASSERT_TRUE(ctl.wait_for("one-2")) << ctl.text();
    ASSERT_TRUE(eventually([&] { return h.obs("rc-attach.log").find("ATTACH_HAND:") != std::string::npos; }))
        << h.obs("rc-attach.log");

    // An arrow key is rc's to decode: it comes back, goes to the shell, and
    // the keys after it find the terminal handed over again.
    std::size_t mark = ctl.size();
    for (char c : std::string("echo aZ"))
        ctl.type(std::string(1, c));
    ctl.type("\x1b[D");
    for (char c : std::string("Y\r"))
        ctl.type(std::string(1, c));
    ASSERT_TRUE(ctl.wait_for("aYZ\r\n", 60s, mark)) << ctl.text().substr(mark);
    EXPECT_THAT(h.obs("rc-attach.log"), HasSubstr("why=key"));

    // The prefix key twice types it once, as without a hand-over (quoted for
    // the shell's line editor, to which it is a cursor key).
    mark = ctl.size();
    for (char c : std::string("printf '%d\\n' \"'\x16"))
        ctl.type(std::string(1, c));
    ctl.type("\x02");
    ctl.type("\x02");
    ctl.type("\"\r");
    ASSERT_TRUE(ctl.wait_for("^B\"\r\n", 60s, mark)) << ctl.text().substr(mark);
    ASSERT_TRUE(ctl.wait_for("2\r\n", 60s, ctl.text().find("^B\"\r\n", mark) + 5)) << ctl.text().substr(mark);

    // A resize: the daemon hands back, rc sends the size, and the shell sees it.
    ctl.resize({30, 100});
    mark = ctl.size();
    ASSERT_TRUE(eventually([&] {
        for (char c : std::string("stty size\r"))
            ctl.type(std::string(1, c));
        return ctl.wait_for("30 100", 2s, mark);
    })) << ctl.text().substr(mark);

    // A flood: the screen reads as fast as it can; whatever the daemon could
    // not write goes back to rc with the terminal, and nothing is lost or doubled.
    constexpr int flood = 150000;
    mark = ctl.size();
    for (char c : fmt::format("seq 1 {}; echo flood-$((4*4))\r", flood))
        ctl.type(std::string(1, c));
    ASSERT_TRUE(ctl.wait_for("flood-16\r\n", 180s, mark)) << ctl.text().substr(ctl.size() - 2000);
    const std::string text = ctl.text();
    const std::size_t start = text.find("1\r\n2\r\n3\r\n", mark);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(sequence_fault(text, start, flood), std::nullopt);
    for (char c : std::string("echo typed-$((5*5))\r"))
        ctl.type(std::string(1, c));
    ASSERT_TRUE(ctl.wait_for("typed-25", 60s, mark)) << ctl.text().substr(ctl.size() - 2000);

    ctl.type("\x02" "d");
    ASSERT_TRUE(ctl.wait_for("[detached \u2014 'e1' still running]")) << ctl.text().substr(ctl.size() - 2000);
    expect_terminal_restored(ctl);
    EXPECT_THAT(h.obs("rc-attach.log"), HasSubstr("ATTACH_HANDED_BACK:"));
}

// The words for off keep the terminal with rc: the keys still reach the shell,
// and the daemon is never handed the terminal.
TEST(RcE2e, TheWordsForOffKeepTheTerminalWithRc) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    for (const char* off : {"off", " Off ", "0"}) {
        SCOPED_TRACE(fmt::format("VYN_RC_HAND={:?}", off));
        test_support::ScopedEnv hand("VYN_RC_HAND", off);
        PtyScreen ctl(on_terminal({"rc", "e1"}));
        ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();
        const std::size_t mark = ctl.size();
        for (char c : std::string("echo kept-$((3+4))\r"))
            ctl.type(std::string(1, c));
        ASSERT_TRUE(ctl.wait_for("kept-7", 60s, mark)) << ctl.text().substr(mark);
        ctl.type("\x02" "d");
        ASSERT_TRUE(ctl.wait_for("[detached \u2014 'e1' still running]", 60s, mark)) << ctl.text().substr(mark);
        expect_terminal_restored(ctl);
    }
    EXPECT_THAT(h.obs("rc-attach.log"), ::testing::Not(HasSubstr("ATTACH_HAND:")));
}

TEST(RcE2e, PipedInputReachesTheSessionAndRedirectedOutputGetsNoRestore) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    test::Run piped;
    {
        test_support::ScopedEnv debug("VYN_RC_DEBUG_KEYS", "");
        piped = test::run_vyn_with("echo piped-$((3*3))\r\x02" "d" "never", {"rc", "e1"});
    }
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_THAT(piped.err, ::testing::StartsWith("RC_KEYS n=27 bytes=[65 63 68 6f 20"));
    EXPECT_THAT(piped.out, ::testing::EndsWith("\r\n[detached \u2014 'e1' still running]\n"));
    EXPECT_THAT(piped.out, ::testing::Not(HasSubstr("\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H")));
    EXPECT_THAT(piped.out, ::testing::Not(HasSubstr("\x1b[?1000h")));
    EXPECT_THAT(piped.out, ::testing::Not(HasSubstr("\x1b[?1000l")));

    // What was piped reached the shell, and what followed the detach did not.
    PtyScreen viewer(on_terminal({"rc", "e1", "--view"}));
    ASSERT_TRUE(viewer.wait_for("piped-9")) << viewer.text() << h.logs();
    EXPECT_THAT(viewer.text(), ::testing::Not(HasSubstr("never")));
    viewer.type("\x02" "d");
    expect_terminal_restored(viewer);
}

std::size_t thread_count(sys::Pid pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task"))
        ++n;
    return n;
}

// The daemon's threads by name, for a failure to say which stayed.
std::string thread_names(sys::Pid pid) {
    std::map<std::string, int> names;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    std::string out;
    for (const auto& [name, n] : names) out += fmt::format(" {}×{}", name, n);
    return out;
}

TEST(RcE2e, ViewersThatGoTakeTheirDaemonThreadsWithThem) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    const auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    // One viewer first, for whatever the daemon starts once on a first attach.
    {
        PtyScreen first(on_terminal({"rc", "e1", "--view"}));
        ASSERT_TRUE(first.wait_for("READY$")) << first.text() << h.logs();
        first.type("\x02" "d");
        expect_terminal_restored(first);
    }
    // The node's network consumers (the pump, the dispatcher) hold broker
    // connections of their own once the network is up, with or without a viewer.
    ASSERT_TRUE(eventually([&] { return fs::exists(h.home() / "identity" / "pump-heartbeat.json"); }, 30s))
        << h.logs();
    std::size_t at_rest = 0;
    ASSERT_TRUE(eventually([&] {
        const auto before = thread_count(*pid);
        std::this_thread::sleep_for(300ms);
        at_rest = thread_count(*pid);
        return at_rest == before;
    }));
    // More viewers than the dispatcher has workers: each is served. Half of
    // them leave by the detach keys, half are killed where they stand.
    constexpr int viewers = 10;
    {
        std::vector<std::unique_ptr<PtyScreen>> watching;
        for (int i = 0; i < viewers; ++i) {
            watching.push_back(std::make_unique<PtyScreen>(on_terminal({"rc", "e1", "--view"})));
            ASSERT_TRUE(watching.back()->wait_for("READY$")) << watching.back()->text() << h.logs();
        }
        EXPECT_GT(thread_count(*pid), at_rest);
        for (int i = 0; i < viewers / 2; ++i) {
            watching[i]->type("\x02" "d");
            ASSERT_TRUE(watching[i]->wait_for("RC_EXIT=0")) << watching[i]->text();
        }
    }
    std::size_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = thread_count(*pid)) <= at_rest; }, 30s))
        << after << " daemon threads once every viewer had gone, " << at_rest << " before them:" << thread_names(*pid);
}

TEST(RcE2e, ReconnectsWhenTheDaemonComesBackAndADetachEndsTheCountdown) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(h.host_e1());
    PtyScreen ctl(on_terminal({"rc", "e1"}));
    ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();

    ASSERT_EQ(run_vyn({"node", "stop", "--force"}).exit_code, 0);
    ASSERT_TRUE(ctl.wait_for("Reconnecting to local daemon\u2026 ")) << ctl.text();
    ASSERT_EQ(test::start_node().exit_code, 0);
    // Marked before the session is back: rc may draw it while the start is
    // still watching the program come up.
    const std::size_t mark = ctl.size();
    ASSERT_NO_FATAL_FAILURE(h.start_e1());
    ASSERT_TRUE(ctl.wait_for("READY$", 60s, mark)) << ctl.text() << h.logs();
    ctl.type("echo back-$((2*3))\r");
    ASSERT_TRUE(ctl.wait_for("back-6")) << ctl.text();
    EXPECT_THAT(h.obs("rc-reconnect.log"),
                HasSubstr(" RC_RECONNECT_ATTEMPT endpoint=e1 target=local daemon attempt=1 elapsed_ms="));
    EXPECT_THAT(h.obs("rc-establish.log"), HasSubstr(" endpoint=e1 intent=control "));

    // Gone again: Ctrl+B d during the countdown detaches.
    ASSERT_EQ(run_vyn({"node", "stop", "--force"}).exit_code, 0);
    ASSERT_TRUE(ctl.wait_for("Reconnecting to local daemon\u2026 ", 60s, ctl.size())) << ctl.text();
    ctl.type("\x02" "d");
    ASSERT_TRUE(ctl.wait_for("[detached \u2014 'e1' still running]")) << ctl.text();
    expect_terminal_restored(ctl);
}

// The code of subnet "lab" (join_lab's seed) right now.
std::string lab_code_now() {
    store::SubnetSeed seed{};
    seed.fill(0x5a);
    net::TotpSeed totp{};
    std::copy(seed.begin(), seed.end(), totp.begin());
    return net::totp_code_at(totp, static_cast<std::uint64_t>(std::time(nullptr)));
}

TEST(RcE2e, ASealCeremonyIsRunOnTheOverlayAndTheEngineRoomComesUpWithItsCode) {
    ShellHome h;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(h.home()));
    ASSERT_NO_FATAL_FAILURE(h.host_e1({"--subnet", "lab"}));
    PtyScreen ctl(on_terminal({"rc", "e1"}));
    ASSERT_TRUE(ctl.wait_for("READY$")) << ctl.text() << h.logs();

    // The right code mints; the seal's token is what the requester gets.
    {
        auto minting = std::async(std::launch::async, [] {
            return test::run_vyn_with("ship it", {"seal", "mint", "--minter", "e1"});
        });
        ASSERT_TRUE(ctl.wait_for(" seal ceremony \u2014 sealing for subnet 'lab' \u2014 Enter submits, Esc cancels "))
            << ctl.text() << h.logs();
        ASSERT_TRUE(ctl.wait_for("ship it")) << ctl.text();
        const std::string code = lab_code_now();
        ctl.type("ab" + code);
        ASSERT_TRUE(ctl.wait_for(" code: " + code)) << ctl.text();
        ctl.type("\r");
        const auto minted = minting.get();
        EXPECT_EQ(minted.exit_code, 0) << minted.err << h.logs();
        const auto records = store::seal_store_read(store::seals_path_in(h.home())).records;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(minted.out, records[0].token + "\n");
    }
    // Esc at the overlay mints nothing; the shell takes keys again after it.
    {
        auto minting = std::async(std::launch::async, [] {
            return test::run_vyn_with("not this", {"seal", "mint", "--minter", "e1"});
        });
        const std::size_t mark = ctl.size();
        ASSERT_TRUE(ctl.wait_for(" seal ceremony \u2014 ", 60s, mark)) << ctl.text();
        ctl.type("\x1b");
        const auto refused = minting.get();
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_THAT(refused.err, HasSubstr("the operator cancelled the seal ceremony at the overlay"));
        ctl.type("echo after-$((5*5))\r");
        ASSERT_TRUE(ctl.wait_for("after-25")) << ctl.text();
    }
    ctl.type("\x02" "d");
    expect_terminal_restored(ctl);

    // The engine room of lab, brought up by its member code and attached at once.
    ASSERT_TRUE(policy::engineroom::engine_room_provision(store::engine_room_path_in(h.home()), "lab", "testsh", 1));
    PtyScreen room(on_terminal({"rc", "engine-room", "--code", lab_code_now()}));
    ASSERT_TRUE(room.wait_for("the engine room is up.")) << room.text() << h.logs();
    ASSERT_TRUE(room.wait_for("READY$")) << room.text() << h.logs();
    room.type("echo room-$((7*6))\r");
    ASSERT_TRUE(room.wait_for("room-42")) << room.text();
    room.type("\x02" "d");
    ASSERT_TRUE(room.wait_for("[detached \u2014 'engine-room' still running]")) << room.text();
    expect_terminal_restored(room);
}

TEST(RcE2e, TheBringUpPromptTakesDigitsAndEscCancels) {
    test::BinaryHome h;
    // No engine room here: nothing to ask for.
    {
        PtyScreen prompt(on_terminal({"rc", "engine-room"}));
        ASSERT_TRUE(prompt.wait_for("RC_EXIT=1")) << prompt.text();
        EXPECT_THAT(prompt.text(),
                    HasSubstr("RC_FAIL:engine-room: 'engine-room': this node has no engine room, so there is no code "
                              "to ask for \u2014 run the ceremony first (`vyn endpoint engine-room <subnet> --adapter "
                              "<id>`)"));
    }
    ASSERT_TRUE(policy::engineroom::engine_room_provision(store::engine_room_path_in(h.home()), "lab", "testsh", 1));
    PtyScreen prompt(on_terminal({"rc", "engine-room", "--view"}));
    ASSERT_TRUE(prompt.wait_for("the engine room needs a member or admin code for subnet lab (Esc cancels): "))
        << prompt.text();
    prompt.type("ab1234567890123");
    ASSERT_TRUE(prompt.wait_for("(Esc cancels): 123456789012")) << prompt.text();
    // Backspace makes room for a new twelfth digit.
    prompt.type("\x7f" "5");
    ASSERT_TRUE(prompt.wait_for("(Esc cancels): 123456789015")) << prompt.text();
    prompt.type("\x1b");
    ASSERT_TRUE(prompt.wait_for("RC_CANCELLED:engine-room: no code entered; nothing attached")) << prompt.text();
    expect_terminal_restored(prompt);
    EXPECT_THAT(prompt.text(), ::testing::Not(HasSubstr("1234567890123")));
}

}  // namespace
}  // namespace vyn::rc_e2e_test
