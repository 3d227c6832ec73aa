// A line the lane typed in part into a program whose editor is not readline,
// through the built binary and a copy of the shipped bash adapter whose
// session is a small raw-mode editor. The lane wipes a line it stops typing
// with Ctrl-U, Ctrl-A and Ctrl-K, which only some editors take as a wipe; this
// one keeps them as text. Where the screen does not show the line cleared,
// the next message is not typed after what is left: it waits, named, as for a
// person's line, and is typed on a line of its own once the program shows its
// prompt again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "shipped_home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::lane_leftover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

// A raw-mode line editor that is not readline: it echoes the printable keys
// it reads and keeps every key but Enter and Ctrl-C in its line (Ctrl-U,
// Ctrl-A and Ctrl-K as text); on Enter it writes the line to a file, shows its
// prompt and reports idle; Ctrl-C drops the line and shows its prompt again. Once, after `after` bytes of a line, it stops reading for
// `pause` seconds, as a program busy with something else does.
constexpr const char* editor_program = R"(import os, subprocess, sys, time, tty
got, after, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
vyn = os.readlink("/proc/%d/exe" % os.getppid())
eid = os.environ["VYN_ENDPOINT_ID"]
def api(*args):
    subprocess.run([vyn, "api", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
api("--adapter", os.environ["VYN_ADAPTER"], "bind", eid, "--set-session-id", os.environ["QAV_SESSION_ID"])
tty.setraw(0)
def prompt():
    os.write(1, b"\r\nedit> ")
    api("state", "idle", eid, "--no-gate")
line, paused = b"", False
prompt()
while True:
    c = os.read(0, 1)
    if not c:
        break
    if c == b"\x03":
        line = b""
        prompt()
        continue
    if c in (b"\r", b"\n"):
        with open(got, "ab") as f:
            f.write(line + b"\n")
        line = b""
        api("state", "busy", eid)
        prompt()
        continue
    line += c
    if c >= b" ":
        os.write(1, c)
    if len(line) == after and not paused:
        paused = True
        time.sleep(pause)
)";

class EditorHome : public ShippedHome {
  public:
    // A copy of the shipped bash adapter, named `editor`, whose session is the editor.
    void add_editor(const fs::path& got, int after, int pause) const {
        const fs::path program = file("editor.py");
        std::ofstream(program) << editor_program;
        const fs::path copy = file("editor");
        fs::copy(home() / "adapters" / "_shipped" / "bash", copy, fs::copy_options::recursive);
        std::string manifest = read_file(copy / "manifest.toml");
        replace(manifest, "name = \"bash\"", "name = \"editor\"");
        replace(manifest, "command = \"bash --rcfile {adapter_dir}/session.bashrc -i\"",
                fmt::format("command = \"python3 {} {} {} {}\"", program.string(), got.string(), after, pause));
        std::ofstream(copy / "manifest.toml", std::ios::trunc) << manifest;
        auto added = run_vyn({"adapter", "add", copy.string()});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }

  private:
    static void replace(std::string& text, const std::string& was, const std::string& now) {
        const auto at = text.find(was);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, was.size(), now);
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST(LaneLeftover, TheNextMessageWaitsForAFreshPromptWhereTheWipeWasNotSeen) {
    EditorHome h;
    const fs::path got = h.file("got");
    ASSERT_NO_FATAL_FAILURE(h.add_editor(got, 3000, 8));
    ASSERT_NO_FATAL_FAILURE(h.bring_up("t2", "editor"));
    // The editor stops reading after 3,000 bytes: its screen never shows the
    // line whole, so the line is not entered and the message is parked.
    auto first = run_vyn_with(std::string(9000, 'L') + "\n", {"send", "t2"});
    EXPECT_EQ(first.exit_code, 1) << first.err;
    EXPECT_THAT(first.err, HasSubstr("INJECT_PARKED:t2")) << h.log();
    // Its wipe waits unread behind the line: the next message waits too, named.
    auto next = run_vyn_with("NEXT-MSG\n", {"send", "t2"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("WAITS_FOR_LINE:t2")) << next.err << h.log();
    EXPECT_THAT(next.err, HasSubstr("QUEUED:t2")) << next.err;
    EXPECT_THAT(next.err, Not(HasSubstr("SENT:t2"))) << next.err << h.log();
    // The person ends the editor's line (once it reads again, whatever it
    // kept); its prompt comes back, and the message is typed on a line of its own.
    PtyScreen rc({VYN_BINARY, "rc", "t2"});
    ASSERT_TRUE(eventually([&] { return h.controlled("t2"); }, 30s)) << rc.text();
    rc.type("\r");
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(got)).size() >= 2; }, 60s))
        << read_file(got).size() << "\n" << h.log();
    const auto lines = lines_of(read_file(got));
    EXPECT_EQ(lines[0], std::string(9000, 'L') + "\x15\x01\x0b") << lines[0].size();
    EXPECT_EQ(lines[1], "NEXT-MSG") << lines[1].size();
}

// The message that waits says that what holds the line is the earlier
// message's leftover, not a person, and the way it gives to free it (Ctrl-C
// in the session) frees it without entering that leftover: the message is
// typed on a line of its own, and the leftover never reaches the program.
TEST(LaneLeftover, TheHeldLinesAdviceFreesItWithoutEnteringTheLeftover) {
    EditorHome h;
    const fs::path got = h.file("got");
    ASSERT_NO_FATAL_FAILURE(h.add_editor(got, 3000, 8));
    ASSERT_NO_FATAL_FAILURE(h.bring_up("t3", "editor"));
    auto first = run_vyn_with(std::string(9000, 'L') + "\n", {"send", "t3"});
    EXPECT_EQ(first.exit_code, 1) << first.err;
    EXPECT_THAT(first.err, HasSubstr("INJECT_PARKED:t3")) << h.log();
    auto next = run_vyn_with("NEXT-MSG\n", {"send", "t3"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("WAITS_FOR_LINE:t3: an earlier message typed in part is left at its prompt"))
        << next.err << h.log();
    EXPECT_THAT(next.err, HasSubstr("to free it without entering that text: `vyn rc t3`, then Ctrl-C)")) << next.err;
    EXPECT_THAT(next.err, Not(HasSubstr("a person is typing"))) << next.err;
    EXPECT_THAT(next.err, HasSubstr("QUEUED:t3")) << next.err;
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("t3: mail waits for it: an earlier message typed in part is left"))
        << listed.out << listed.err;
    PtyScreen rc({VYN_BINARY, "rc", "t3"});
    ASSERT_TRUE(eventually([&] { return h.controlled("t3"); }, 30s)) << rc.text();
    rc.type("\x03");
    ASSERT_TRUE(eventually([&] { return !lines_of(read_file(got)).empty(); }, 60s)) << h.log();
    EXPECT_EQ(lines_of(read_file(got)), std::vector<std::string>{"NEXT-MSG"});
}

}  // namespace
}  // namespace vyn::test::lane_leftover
