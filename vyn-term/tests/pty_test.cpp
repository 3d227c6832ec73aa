/*
 * Runs real programs on pseudo-terminals and checks what they print, what they inherit and how
 * they end. A typical test spawns a child, starts a reader that passes output from its own thread
 * to a collector or screen model, waits for a marker text before acting, then collects the exit
 * status. Waiting for markers keeps the test in step with the child, and joining the reader before
 * examining the text ensures that the output is complete. The receiver of the output is shared
 * with the reader thread, so it has to outlive the reader.
 */
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "output_collector.hpp"
#include "vyn/term/pty.hpp"
#include "vyn/term/pty_reader.hpp"
#include "vyn/term/screen.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::term {
namespace {

using testing::OutputCollector;

// Leaves the working directory unset and reports a spawn error as a test failure, so tests that
// choose a directory or examine the error call pty_spawn_command themselves.
Pty spawn_sh(const std::string& script, std::uint16_t rows = 24, std::uint16_t cols = 80,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    auto pty = pty_spawn_command("sh", {"-c", script}, rows, cols, std::nullopt, env);
    EXPECT_TRUE(pty.has_value()) << (pty ? "" : pty.error().text());
    return std::move(*pty);
}

// The callback keeps a reference to out, so callers declare the collector before the reader:
// locals are destroyed in reverse order, and the reader goes first.
PtyReader start_reader(const Pty& pty, OutputCollector& out) {
    auto reader = pty_reader_start(
        pty,
        {.deliver = [&out](std::string_view b) { out.append(b); }, .cursor_request = {}, .finished = {}});
    EXPECT_TRUE(reader.has_value());
    return std::move(*reader);
}

TEST(Pty, ConversesWithAProgramAndCollectsItsExit) {
    auto pty = spawn_sh("printf hi; read x; echo got:$x; exit 3");
    OutputCollector out;
    auto reader = start_reader(pty, out);
    ASSERT_TRUE(out.wait_for("hi"));
    // A carriage return is what the Enter key sends; the terminal turns it into the newline that
    // ends the shell's read. Echo alone would show "yes", so the wait below looks for "got:yes",
    // which only the script prints.
    ASSERT_TRUE(pty_write(*pty.writer, "yes\r").has_value());
    ASSERT_TRUE(out.wait_for("got:yes"));
    auto status = pty.child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    reader.join();                            // ends by itself once the terminal is finished
    EXPECT_EQ(pty.child->wait().value(), 3);  // asking again answers the same
    ASSERT_TRUE(pty_child_pid(*pty.child).has_value());
}

TEST(Pty, OutputFedToTheScreenModelGivesTextAndCursor) {
    // Cursor positions in the escape sequence count from 1, those of the model from 0. "3;5H"
    // therefore puts the x in row 2, column 4, after four blanks, and leaves the cursor in column
    // 5.
    auto pty = spawn_sh("printf 'hello\\nworld\\033[3;5Hx'");
    std::mutex mutex;
    Screen screen(24, 80);
    auto reader = pty_reader_start(pty, {.deliver =
                                             [&](std::string_view b) {
                                                 std::lock_guard lock(mutex);
                                                 screen.feed(b);
                                             },
                                         .cursor_request = {},
                                         .finished = {}});
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(pty.child->wait().value(), 0);
    reader->join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(screen.row_text(0), "hello");
    EXPECT_EQ(screen.row_text(1), "world");  // the terminal turned LF into CR LF
    EXPECT_EQ(screen.row_text(2), "    x");
    EXPECT_EQ(screen.cursor(), (CursorPos{2, 5}));
}

TEST(Pty, ChildSeesTheSizeAndEachResize) {
    // The first read holds the script between the two size reports, so the resize is in place
    // before the second one runs. The last read keeps the child alive until the test has seen that
    // report.
    auto pty = spawn_sh("stty size; read x; stty size; read x", 24, 80);
    OutputCollector out;
    auto reader = start_reader(pty, out);
    ASSERT_TRUE(out.wait_for("24 80"));
    ASSERT_TRUE(pty_resize(pty, 30, 100).has_value());
    ASSERT_TRUE(pty_write(*pty.writer, "\r").has_value());
    ASSERT_TRUE(out.wait_for("30 100"));
    ASSERT_TRUE(pty_write(*pty.writer, "\r").has_value());
    EXPECT_EQ(pty.child->wait().value(), 0);
}

TEST(Pty, ProgramRunsInItsOwnSessionWithTheTerminalAsControllingTerminal) {
    // /dev/tty opens only for a process that has a controlling terminal; the
    // working directory and environment are set before the program starts.
    auto tmp = std::filesystem::temp_directory_path();
    auto pty = pty_spawn_command(
        "sh", {"-c", "exec 3</dev/tty && echo ctty:ok; echo cwd:$(pwd); echo v:$VYN_T:$TERM"}, 24, 80, tmp,
        {{"VYN_T", "a b"}});
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    OutputCollector out;
    auto reader = start_reader(*pty, out);
    EXPECT_EQ(pty->child->wait().value(), 0);
    reader.join();
    auto text = out.text();
    EXPECT_NE(text.find("ctty:ok"), std::string::npos) << text;
    // The temporary directory may be reached through a symlink, so it is resolved before being
    // compared with what pwd prints.
    EXPECT_NE(text.find("cwd:" + std::filesystem::canonical(tmp).string()), std::string::npos) << text;
    EXPECT_NE(text.find("v:a b:xterm-256color"), std::string::npos) << text;
}

TEST(Pty, ChildGetsDefaultSignalDispositionsEvenThoughWeIgnoreSigpipe) {
    // An ignored signal stays ignored across exec, so the child would inherit this setting unless
    // the spawn resets it.
    std::signal(SIGPIPE, SIG_IGN);
    auto pty = spawn_sh("sed -n 's/^SigIgn:[[:space:]]*/ign:/p' /proc/$$/status");
    OutputCollector out;
    auto reader = start_reader(pty, out);
    ASSERT_TRUE(out.wait_for("\n"));
    pty.child->wait();
    reader.join();
    auto text = out.text();
    auto at = text.find("ign:");
    ASSERT_NE(at, std::string::npos) << text;
    // SigIgn is a mask of 16 hex digits in which signal n has bit n-1. SIGPIPE is 13 on Linux, so
    // bit 12 (0x1000) must be clear; the offset of 4 skips "ign:".
    auto ignored = std::stoull(text.substr(at + 4, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(Pty, KillEndsTheChildWithStatus128PlusSignal) {
    auto pty = spawn_sh("sleep 30");
    ASSERT_TRUE(pty_child_kill(*pty.child).has_value());
    EXPECT_EQ(pty.child->wait().value(), 128 + SIGKILL);
    // Killing a reaped child neither fails nor signals anyone else.
    EXPECT_TRUE(pty_child_kill(*pty.child).has_value());
}

TEST(Pty, WhatNeedsTheChildUnreapedRunsOnlyUntilItIsReaped) {
    auto pty = spawn_sh("exit 4");
    int ran = 0;
    // Ended but not reaped yet: the id is still the child's.
    ASSERT_TRUE(pty.child->while_unreaped([&] { ++ran; }));
    EXPECT_EQ(pty.child->wait().value(), 4);
    // Once wait has reaped the child, the system may give its id to another process, so the
    // callback must not run and the count stays at 1.
    EXPECT_FALSE(pty.child->while_unreaped([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

TEST(Pty, SpawnFailuresHaveADisplayText) {
    auto missing = pty_spawn_command("vyn-no-such-program-here", {}, 24, 80, std::nullopt, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "vyn-no-such-program-here: program not found on PATH");

    // An empty name, a name with an equals sign, and a NUL in the name or the value. "A=B" with
    // value "x" would become "A=B=x", which reads back as A holding "B=x". The explicit lengths
    // keep the bytes after the NUL in the strings.
    const std::vector<std::pair<std::string, std::string>> bad_envs[] = {
        {{"", "x"}}, {{"A=B", "x"}}, {{std::string("A\0B", 3), "x"}}, {{"A", std::string("x\0y", 3)}}};
    for (const auto& env : bad_envs) {
        auto refused = pty_spawn_command("sh", {"-c", "true"}, 24, 80, std::nullopt, env);
        EXPECT_FALSE(refused.has_value()) << env[0].first;
    }
    // Passed on as a C string, this word would end at the NUL and run as plain "true", so it must
    // be refused, not shortened.
    auto nul_arg = pty_spawn_command("sh", {"-c", std::string("true\0rm", 7)}, 24, 80, std::nullopt, {});
    ASSERT_FALSE(nul_arg.has_value());
    EXPECT_EQ(nul_arg.error().text(), "a program word holds a NUL byte");

    auto bad_dir = pty_spawn_command("sh", {}, 24, 80, std::filesystem::path("/nonexistent/dir"), {});
    ASSERT_FALSE(bad_dir.has_value());
    EXPECT_NE(bad_dir.error().text().find("/nonexistent/dir"), std::string::npos);
}

TEST(Pty, PathSearchSkipsFilesWithoutTheExecuteBit) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("vyn-term-path-{}", ::getpid());
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    for (auto sub : {"a", "b"}) {
        std::ofstream(dir / sub / "tool") << "#!/bin/sh\necho from-" << sub << "\n";
    }
    // Only the second copy becomes executable. The one in "a" comes first on the path, so a search
    // that stopped at the first matching name would pick the wrong file.
    std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
    std::string path = (dir / "a").string() + ":" + (dir / "b").string();
    auto found = resolve_program("tool", {"PATH=" + path}, "/");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir / "b" / "tool");

    // Scripts run through their "#!" line.
    auto pty = pty_spawn_command("tool", {}, 24, 80, std::nullopt, {{"PATH", path}});
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    OutputCollector out;
    auto reader = start_reader(*pty, out);
    EXPECT_TRUE(out.wait_for("from-b"));
    pty->child->wait();
    std::filesystem::remove_all(dir);
}

// The answer a session host gives from its screen model; here a fixed one.
struct CountingAnswerer {
    OutputCollector& out;
    PtyWriter& writer;
    // Atomic because the reader's thread raises it while the test's thread reads it.
    std::atomic<int> answers{0};
    // Output that came before the request is recorded first, so the marker lands where the request
    // stood; pending is then emptied because its text has already been passed on. The reply
    // reports row 5, column 7.
    void operator()(std::string& pending) {
        if (!pending.empty()) out.append(pending);
        pending.clear();
        out.append("<ANSWER>");
        ++answers;
        (void)writer.write("\x1b[5;7R");
    }
};

TEST(Pty, CursorRequestSplitAcrossReadsIsTakenOutAndAnsweredOnce) {
    // The reply has no newline, so line mode would hold it back, and echo would mix it into the
    // output. The sleep separates the two halves of the request, and min 6 lets dd's single read
    // wait for the whole reply, which od prints as hex.
    auto pty = spawn_sh(
        "stty -echo -icanon min 6; printf 'a\\033['; sleep 0.3; printf '6nb'; "
        "dd bs=6 count=1 2>/dev/null | od -An -tx1");
    OutputCollector out;
    CountingAnswerer answerer{out, *pty.writer};
    // The answerer is captured by reference because its atomic counter makes it uncopyable and the
    // test reads that same counter at the end.
    auto reader = pty_reader_start(pty, {.deliver = [&out](std::string_view b) { out.append(b); },
                                         .cursor_request = [&answerer](std::string& p) { answerer(p); },
                                         .finished = {}});
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(out.wait_for("1b 5b 35 3b 37 52"));
    EXPECT_EQ(pty.child->wait().value(), 0);
    reader->join();
    EXPECT_EQ(answerer.answers.load(), 1);
    auto text = out.text();
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("a<ANSWER>b", 0), 0u) << text;
    EXPECT_EQ(text.find("6n"), std::string::npos);
}

// Gives an empty string when the link cannot be read, since a descriptor may vanish between being
// listed and being looked up.
std::string link_target(const std::filesystem::path& p) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(p, ec);
    return ec ? std::string() : t.string();
}

TEST(Pty, NoDescriptorOfTheLayerLeaksIntoTheChild) {
    // Descriptors this process held before the layer made any, without
    // close-on-exec (from whoever started it: a CI runner may hand down a
    // terminal of its own), keep their numbers in a child and may show up
    // there. Anything else the child holds beyond its terminal is a leak.
    auto open_fds = [] {
        std::map<int, std::pair<std::string, bool>> fds;  // number -> (target, close-on-exec)
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::stoi(entry.path().filename().string());
            int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0) continue;
            fds[fd] = {link_target(entry.path()), (flags & FD_CLOEXEC) != 0};
        }
        return fds;
    };
    std::map<int, std::string> inherited;
    for (const auto& [fd, info] : open_fds())
        if (!info.second) inherited[fd] = info.first;

    // Open descriptors of every kind the layer makes: another terminal with a
    // reader (master, its duplicate, the wake event), and a translation child
    // (two pipes; its output is read on the terminals' loop).
    auto other = spawn_sh("sleep 30");
    OutputCollector other_out;
    auto other_reader = start_reader(other, other_out);
    auto [keys_tx, keys_rx] = make_channel<KeyCmd>();
    auto translator = translation_child_spawn({"cat"}, std::move(keys_tx), {});
    ASSERT_TRUE(translator.has_value());

    // The check must see the layer's descriptors: the translation child's pipes
    // (its fds 0 and 1), terminal masters and wake events, all opened after the
    // snapshot above.
    auto translator_pid = (*translator)->pid().value();
    std::set<std::string> layer = {
        link_target(fmt::format("/proc/{}/fd/0", translator_pid)),
        link_target(fmt::format("/proc/{}/fd/1", translator_pid)),
    };
    for (const auto& [fd, info] : open_fds())
        if (!inherited.contains(fd)) layer.insert(info.first);
    auto holds = [&](std::string_view part) {
        return std::ranges::any_of(layer,
                                   [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    // Without this guard the test would also pass if the layer had opened nothing that could leak.
    ASSERT_TRUE(holds("pipe:") && holds("ptmx") && holds("eventfd"))
        << "the check must see the layer's descriptors";

    // No pipeline: while a shell builds one it holds the pipe itself, and a
    // listing taken then would show it.
    auto pty = spawn_sh("ls -l /proc/$$/fd; echo END", 24, 200);
    OutputCollector out;
    auto reader = start_reader(pty, out);
    ASSERT_TRUE(out.wait_for("END"));
    pty.child->wait();
    reader.join();
    std::istringstream lines(out.text());
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // The terminal ends lines with CR LF and getline removes only the LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++seen;
        // The descriptor number stands between the last space before the arrow and the arrow
        // itself. In " 12 -> pipe:[7]" the arrow text starts at 3 and the space is at 0, so two
        // characters from 1 give "12".
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        std::string target = line.substr(arrow + 4);
        // ls quotes a target that holds shell-special characters.
        if (target.size() >= 2 && target.front() == '\'' && target.back() == '\'')
            target = target.substr(1, target.size() - 2);
        if (fd <= 2 && target.starts_with("/dev/pts/")) continue;
        // Number and target must both match: an inherited number that now points elsewhere counts
        // as a leak too.
        auto was = inherited.find(fd);
        EXPECT_TRUE(was != inherited.end() && was->second == target) << "leaked: " << line;
    }
    // The child has at least its three standard descriptors, so a listing that failed or could not
    // be parsed does not pass unnoticed.
    EXPECT_GE(seen, 3);
    // The other child would sleep for 30 seconds, and the wait below would last as long without
    // the kill.
    ASSERT_TRUE(pty_child_kill(*other.child).has_value());
    other.child->wait();
}

}  // namespace
}  // namespace vyn::term
