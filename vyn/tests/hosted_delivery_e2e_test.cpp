// Messages typed into a live hosted bash through the built binary, the shipped
// bash adapter registered by install, each checked by what the shell ran: a
// run of sends from one shell lands in the order sent; a message of thousands
// of lines, more than the session's input queue holds, runs each line once;
// a line longer than what one line of the translation program may carry is
// typed whole; and a message the session stops taking half-way is kept,
// never typed again, and `vyn msg show` says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::hosted_delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::eventually;
using test_support::read_file;
using test::PtyScreen;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class BashHome : public BinaryHome {
  public:
    BashHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
        fs::create_directories(out());
    }
    ~BashHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path out() const { return file("out"); }
    // Creates and starts a hosted bash, then waits for its first prompt.
    void bring_up(const std::string& id) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "bash"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return idle(id); }, 30s)) << log();
    }
    bool idle(const std::string& id) const {
        auto dir = store::endpoint_dir_in(home() / "qavery", id);
        return dir && store::is_idle_in(*dir);
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::map<std::string, int> counted(const std::vector<std::string>& lines) {
    std::map<std::string, int> seen;
    for (const auto& l : lines) ++seen[l];
    return seen;
}

// A send that finds the shell idle while an older message still waits in the
// spool must queue behind it, not overtake it. The window is the moment the
// prompt is back and its drain has not run yet; the test holds it open by
// marking the endpoint idle itself while the first message still sleeps.
// Then a run of sends from one shell, each finding it busy or idle again.
// A sender's send, its standard error returned.
std::string send_to(const std::string& id, const std::string& line) {
    auto sent = run_vyn_with(line, {"send", id});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    return sent.err;
}

// Three messages whose second is queued while the first runs, and whose third
// finds the shell idle before the drain ran: they run A, B, C.
void third_waits_behind_queued(const BashHome& h, const std::string& id, const fs::path& log) {
    EXPECT_THAT(send_to(id, fmt::format("sleep 2; echo A >> {}", log.string())), HasSubstr("SENT:" + id));
    ASSERT_TRUE(eventually([&] { return !h.idle(id); }, 10s));
    EXPECT_THAT(send_to(id, fmt::format("echo B >> {}", log.string())), HasSubstr("QUEUED:" + id));
    std::ofstream(h.home() / "qavery" / id / ".idle").flush();
    (void)send_to(id, fmt::format("echo C >> {}", log.string()));
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= 3; }, 60s))
        << read_file(log) << h.log();
    EXPECT_EQ(lines_of(read_file(log)), (std::vector<std::string>{"A", "B", "C"})) << h.log();
}

TEST(HostedDelivery, SendsFromOneShellAreTypedInTheOrderSent) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "ord.log";
    ASSERT_NO_FATAL_FAILURE(third_waits_behind_queued(h, "bot1", log));

    std::vector<std::string> expected = lines_of(read_file(log));
    for (int i = 1; i <= 8; ++i) {
        expected.push_back(fmt::format("ord{}", i));
        (void)send_to("bot1", fmt::format("sleep 0.1; echo ord{} >> {}", i, log.string()));
    }
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= expected.size(); }, 60s))
        << read_file(log) << h.log();
    EXPECT_EQ(lines_of(read_file(log)), expected) << h.log();
}

// The daemon looks for waiting mail through a spool it keeps open; an
// endpoint purged and made again under its name has a new spool, and a send
// must see what waits there, not in the file that was removed.
TEST(HostedDelivery, AnEndpointMadeAgainUnderItsNameKeepsTheOrder) {
    BashHome h;
    h.bring_up("bot1");
    ASSERT_NO_FATAL_FAILURE(third_waits_behind_queued(h, "bot1", h.out() / "first.log"));
    auto purged = run_vyn({"endpoint", "purge", "bot1", "--force", "--yes"});
    ASSERT_EQ(purged.exit_code, 0) << purged.err;
    h.bring_up("bot1");
    ASSERT_NO_FATAL_FAILURE(third_waits_behind_queued(h, "bot1", h.out() / "again.log"));
}

// 5,000 lines are about 10,000 writes, more than the session's input queue
// holds: the rest waits for the terminal, and no line runs twice or never.
// The typing outlasts the sender's wait for the broker: the message is then
// kept in the spool while it is typed, and the sender stores no copy.
TEST(HostedDelivery, AMessageOfThousandsOfLinesRunsEachLineOnce) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "lines.log";
    constexpr int count = 5000;
    std::string body;
    for (int i = 0; i < count; ++i) body += fmt::format("echo L{} >> {}\n", i, log.string());
    auto sent = run_vyn_with(body, {"send", "bot1"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, ::testing::AnyOf(HasSubstr("SENT:bot1"), HasSubstr("QUEUED:bot1")));
    // A message sent while the long one is still typed comes after it, once.
    auto after = run_vyn_with(fmt::format("echo AFTER >> {}", log.string()), {"send", "bot1"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= count + 1; }, 180s))
        << lines_of(read_file(log)).size() << " lines\n" << h.log();
    // A retyping would show after the first pass: give it the time one takes.
    std::this_thread::sleep_for(3s);
    const auto all = lines_of(read_file(log));
    EXPECT_EQ(all.back(), "AFTER");
    const auto seen = counted(std::vector<std::string>(all.begin(), all.end() - 1));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto it = seen.find(fmt::format("L{}", i));
        ASSERT_NE(it, seen.end()) << "L" << i << " never ran";
        ASSERT_EQ(it->second, 1) << "L" << i << " ran " << it->second << " times";
    }
    EXPECT_THAT(h.log(), ::testing::Not(HasSubstr("INJECT_WRITE_FAIL")));
}

// A text no shorter than `size` bytes whose every stretch differs from its
// neighbours, so a line that lost its middle writes other bytes, not just fewer.
std::string numbered_text(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += fmt::format("{}Q", i);
    text.resize(size);
    return text;
}

// A command line that writes `text` into `file`, and the file's bytes once it ran.
std::string write_command(const std::string& text, const fs::path& file) {
    return fmt::format("printf %s '{}' > {}", text, file.string());
}

// A send interrupted while the broker types its message (Ctrl-C at the
// sender's terminal) says that the daemon holds it, ends by the signal, and
// the message is still typed whole, once.
TEST(HostedDelivery, ASendInterruptedWhileItsMessageIsTypedSaysItWent) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "cut.log";
    constexpr int count = 2000;
    std::string body;
    for (int i = 0; i < count; ++i) body += fmt::format("echo L{} >> {}\n", i, log.string());
    const auto input = h.out() / "body.txt";
    std::ofstream(input) << body;
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const pid_t sender = spawn_vyn({"send", "bot1"}, out.string(), err.string(), input.string());
    ASSERT_GT(sender, 0);
    // Once the shell runs the first lines, the sender waits for the broker's answer.
    ASSERT_TRUE(eventually([&] { return !read_file(log).empty(); }, 30s)) << h.log();
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    // The answer says which is true: the send waits for it, and says what it
    // said (typed, or still typed and kept in the spool meanwhile).
    const std::string waiting =
        "SEND_WAITING:bot1: the daemon took the message whole and is answering — waiting for its answer to "
        "say what became of it (Ctrl-C again to stop now)\n";
    EXPECT_THAT(read_file(err),
                ::testing::AnyOf(waiting + "SEND_INTERRUPTED:bot1: the daemon answered that it typed the message "
                                           "into bot1 (not taken back: do not send it again)\n",
                                 waiting + "SEND_INTERRUPTED:bot1: the daemon answered that it is typing the "
                                           "message into bot1 and keeps it in bot1's spool until all of it is "
                                           "typed (not taken back: do not send it again)\n"));
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= count; }, 120s))
        << lines_of(read_file(log)).size() << " lines\n" << h.log();
    const auto seen = counted(lines_of(read_file(log)));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(seen.at(fmt::format("L{}", count - 1)), 1);
}

// Whether `pid` waits for a file lock: /proc/locks marks each waiter "->".
bool waits_for_a_lock(pid_t pid) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        const auto arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        std::istringstream words(line.substr(arrow + 2));
        std::string kind, advisory, mode;
        pid_t waiter = 0;
        if (words >> kind >> advisory >> mode >> waiter && waiter == pid) return true;
    }
    return false;
}

// A drain holds the endpoint's delivery turn alone while it types what it
// claimed, and a send waits for its turn behind it. Stopped there with Ctrl-C,
// the send has handed nothing to the daemon: it says nothing was sent, and
// nothing is, while the endpoint goes on taking mail. (The drain here is the
// test, holding the turn as a drain does, so that the send surely waits.)
TEST(HostedDelivery, ASendInterruptedWhileItWaitsBehindADrainSaysNothingWasSent) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "turn.log";
    const auto dir = store::endpoint_dir_in(h.home() / "qavery", "bot1");
    ASSERT_TRUE(dir);
    auto taken = store::delivery_turn_drain(*dir);
    ASSERT_TRUE(taken) << taken.error().text();
    std::optional<store::DeliveryTurn> drain(std::move(*taken));
    const auto input = h.out() / "cut.txt";
    std::ofstream(input) << fmt::format("echo CUT >> {}\n", log.string());
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const pid_t sender = spawn_vyn({"send", "bot1"}, out.string(), err.string(), input.string());
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(eventually([&] { return waits_for_a_lock(sender); }, 30s)) << read_file(err);
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    EXPECT_EQ(read_file(err),
              "SEND_INTERRUPTED:bot1: stopped before the daemon took the message — nothing was sent: it is in no "
              "spool and is not typed into bot1 (send it again)\n");
    drain.reset();

    // Had it been kept, it would be typed before a message sent after it.
    EXPECT_THAT(send_to("bot1", fmt::format("echo AFTER >> {}", log.string())), HasSubstr("SENT:bot1"));
    ASSERT_TRUE(eventually([&] { return !read_file(log).empty(); }, 30s)) << h.log();
    EXPECT_EQ(read_file(log), "AFTER\n") << h.log();
    EXPECT_EQ(store::spool_count_pending_undeferred(*dir).value_or(99), 0u);
}

// Whether a thread of `pid` is blocked reading its standard input (each
// task's syscall file names the call and its first argument: read is 0, fd 0).
bool reads_its_input(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
        if (read_file(task.path() / "syscall").starts_with("0 0x0 ")) return true;
    return false;
}

// Stopped while it still reads its message, a send says nothing was sent,
// and nothing is: no line, no spool, nothing typed.
TEST(HostedDelivery, ASendInterruptedWhileItReadsItsMessageSaysNothingWasSent) {
    BashHome h;
    h.bring_up("bot1");
    const auto fifo = h.out() / "in.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, never written: the send waits for its body.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const pid_t sender = spawn_vyn({"send", "bot1"}, out.string(), err.string(), fifo.string());
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(eventually([&] { return reads_its_input(sender); }, 30s)) << read_file(err);
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    ::close(writer);
    EXPECT_EQ(read_file(err),
              "SEND_INTERRUPTED:bot1: stopped before the message was kept or delivered — nothing was sent: it is "
              "in no spool and did not reach bot1 (send it again)\n");
    const auto dir = store::endpoint_dir_in(h.home() / "qavery", "bot1");
    ASSERT_TRUE(dir);
    EXPECT_EQ(store::spool_count_pending_undeferred(*dir).value_or(99), 0u);
}

// A send the broker declines (older mail waits) keeps the message in the
// spool, then kicks the endpoint's drain, which waits for its turn behind a
// sender that holds it. Stopped there, the send says the message waits in the
// spool, and it runs once, in its order, when the turn is free.
TEST(HostedDelivery, ASendInterruptedAfterItKeptItsMessageSaysItWaitsInTheSpool) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "kept.log";
    const auto dir = store::endpoint_dir_in(h.home() / "qavery", "bot1");
    ASSERT_TRUE(dir);
    EXPECT_THAT(send_to("bot1", fmt::format("sleep 2; echo A >> {}", log.string())), HasSubstr("SENT:bot1"));
    ASSERT_TRUE(eventually([&] { return !h.idle("bot1"); }, 10s));
    EXPECT_THAT(send_to("bot1", fmt::format("echo B >> {}", log.string())), HasSubstr("QUEUED:bot1"));
    // A sender's turn, held: no drain can start, so B waits and the send's
    // own drain waits behind it.
    auto taken = store::delivery_turn_direct(*dir);
    ASSERT_TRUE(taken) << taken.error().text();
    std::optional<store::DeliveryTurn> held(std::move(*taken));
    std::ofstream(h.home() / "qavery" / "bot1" / ".idle").flush();
    const auto input = h.out() / "c.txt";
    std::ofstream(input) << fmt::format("echo C >> {}\n", log.string());
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const pid_t sender = spawn_vyn({"send", "bot1"}, out.string(), err.string(), input.string());
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(eventually(
        [&] {
            return store::spool_count_pending_undeferred(*dir).value_or(0) == 2 && waits_for_a_lock(sender);
        },
        30s))
        << read_file(err);
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    EXPECT_EQ(read_file(err),
              "SEND_INTERRUPTED:bot1: stopped after the message was kept in bot1's spool — it waits there and "
              "goes to bot1 from there, once (not taken back: do not send it again)\n");
    held.reset();
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= 3; }, 60s)) << h.log();
    // A second typing would follow the first: give it the time a drain takes.
    EXPECT_THAT(send_to("bot1", fmt::format("echo D >> {}", log.string())), HasSubstr("bot1"));
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(log)).size() >= 4; }, 60s)) << h.log();
    EXPECT_EQ(lines_of(read_file(log)), (std::vector<std::string>{"A", "B", "C", "D"})) << h.log();
}

// One line longer than a line of the translation program may be: it is typed
// whole (the shipped program cuts its text into several commands) and runs,
// each of its bytes in place.
TEST(HostedDelivery, ALineLongerThanOneTranslationLineIsTypedWhole) {
    BashHome h;
    h.bring_up("bot1");
    const auto file = h.out() / "long";
    const std::string text = numbered_text(proto::limits::translation_line_bytes + 100);
    auto sent = run_vyn_with(write_command(text, file) + "\n", {"send", "bot1"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) >= text.size(); }, 180s))
        << (fs::exists(file) ? fs::file_size(file) : 0) << " bytes\n" << h.log();
    EXPECT_TRUE(read_file(file) == text) << "the line ran with other bytes\n" << h.log();
    EXPECT_THAT(h.log(), ::testing::Not(HasSubstr("TRANSLATION_BIN_BAD_LINE")));
}

// Lines longer than the terminal's line buffer sent one right after another,
// as a script does: each is typed once the shell reads keys itself (the line
// discipline cuts a longer line it buffers), so every one runs whole, and none
// is acknowledged unless it was typed whole.
TEST(HostedDelivery, LongLinesSentBackToBackRunWhole) {
    BashHome h;
    // A prompt that takes a while to draw, as one that asks git does: the
    // shell reports idle before it, and reads keys itself only after it.
    const auto user_home = h.file("user");
    fs::create_directories(user_home);
    std::ofstream(user_home / ".bashrc") << "PS1='$(sleep 0.2)\\$ '\n";
    test_support::ScopedEnv home_env("HOME", user_home.c_str());
    h.bring_up("bot1");
    constexpr int count = 12;
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(numbered_text(65'500 + static_cast<std::size_t>(i) * 5'950));
    for (int i = 0; i < count; ++i) {
        auto sent = run_vyn_with(write_command(texts[i], h.out() / fmt::format("m{}", i)) + "\n", {"send", "bot1"});
        ASSERT_EQ(sent.exit_code, 0) << sent.err << h.log();
        EXPECT_THAT(sent.err, ::testing::AnyOf(HasSubstr("SENT:bot1"), HasSubstr("QUEUED:bot1")));
    }
    const auto ran = [&](int i) {
        const auto file = h.out() / fmt::format("m{}", i);
        return fs::exists(file) && fs::file_size(file) == texts[i].size() && read_file(file) == texts[i];
    };
    // A line that lost its closing quote holds every later one in its string.
    EXPECT_TRUE(eventually([&] { return ran(count - 1); }, 60s)) << h.log();
    for (int i = 0; i < count; ++i) {
        const auto file = h.out() / fmt::format("m{}", i);
        EXPECT_TRUE(ran(i)) << "m" << i << ": " << (fs::exists(file) ? fs::file_size(file) : 0) << " of "
                            << texts[i].size() << " bytes";
    }
    EXPECT_THAT(h.log(), ::testing::Not(HasSubstr("INJECT_PARKED")));
}

// A program that reads whole lines and goes on doing so: a line longer than
// the terminal's line buffer would reach it cut, so it is not typed at all,
// and the sender is not told it was.
TEST(HostedDelivery, ALongLineIsNotTypedIntoAProgramThatReadsWholeLines) {
    BashHome h;
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "1500");
    h.bring_up("bot1");
    const auto file = h.out() / "lines";
    auto reading = run_vyn_with(fmt::format("cat > {}", file.string()), {"send", "bot1"});
    ASSERT_EQ(reading.exit_code, 0) << reading.err;
    ASSERT_TRUE(eventually([&] { return fs::exists(file) && !h.idle("bot1"); }, 30s)) << h.log();
    // As a harness that reports idle while its program reads would.
    std::ofstream(h.home() / "qavery" / "bot1" / ".idle").flush();
    auto sent = run_vyn_with(numbered_text(10'000) + "\n", {"send", "bot1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, ::testing::Not(HasSubstr("SENT:bot1"))) << h.log();
    EXPECT_THAT(h.log(), HasSubstr("still read whole lines after 1500 ms"));
    EXPECT_EQ(read_file(file), "") << "cut line typed";
}

// A copy of the shipped bash adapter whose translation program hands each
// text on in pieces of 1,000 bytes a moment apart, as a program may: what
// the session's program does meanwhile meets the line part-way.
void pieces_adapter(const BashHome& h) {
    const auto shipped = vyn_bin_dir.parent_path() / "share" / "vyn" / "adapters" / "bash";
    const auto dir = h.file("pieces");
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(shipped)) fs::copy(entry.path(), dir / entry.path().filename());
    std::string manifest = read_file(dir / "manifest.toml");
    manifest = std::regex_replace(manifest, std::regex("name = \"bash\""), "name = \"pieces\"");
    manifest = std::regex_replace(manifest, std::regex("--adapter bash"), "--adapter pieces");
    manifest = std::regex_replace(manifest, std::regex("\\{adapter_dir\\}/translate"), "{adapter_dir}/pieces.sh");
    fs::remove(dir / "manifest.toml");
    std::ofstream(dir / "manifest.toml") << manifest;
    test::write_executable(dir / "pieces.sh", R"SH(#!/bin/sh
"$(dirname "$0")/translate" | python3 -u -c '
import json, sys
for line in sys.stdin:
    text = json.loads(line).get("text")
    if text is None:
        sys.stdout.write(line)
    for at in range(0, len(text or ""), 1000):
        if at:
            sys.stdout.write("{\"delay_ms\": 300}\n")
        sys.stdout.write(json.dumps({"text": text[at:at + 1000]}) + "\n")
    sys.stdout.flush()
'
)SH");
    auto added = run_vyn({"adapter", "add", dir.string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
}

void bring_up_pieces(const BashHome& h, const std::string& id) {
    auto created = run_vyn({"endpoint", "create", id, "--adapter", "pieces"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    auto started = run_vyn({"endpoint", "start", id});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
}

// A long line refused part-way leaves nothing of it in the terminal's line:
// the message after it runs exactly as sent. Either way the refusal comes:
// a program that reads one key and then whole lines (what it did not read
// of the line is a line of its own then, out of the line discipline's kill
// key's reach, which the shell reads as keys later), and one reading whole
// lines that took the line's first pieces before it was long.
TEST(HostedDelivery, ALineRefusedPartWayIsWipedAndTheNextMessageRunsAsSent) {
    BashHome h;
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "3000");
    pieces_adapter(h);
    {
        SCOPED_TRACE("a program that reads a key, then whole lines");
        bring_up_pieces(h, "bot1");
        const auto cut = h.out() / "c3", next = h.out() / "m3b";
        auto sent = run_vyn_with(fmt::format("read -rsn1 k; sleep 6\necho {} > {}\n", std::string(6000, 'C'),
                                             cut.string()),
                                 {"send", "bot1"});
        EXPECT_THAT(sent.err, HasSubstr("INJECT_PARKED:bot1")) << h.log();
        auto after = run_vyn_with(fmt::format("echo M3b > {}\n", next.string()), {"send", "bot1"});
        EXPECT_EQ(after.exit_code, 0) << after.err;
        ASSERT_TRUE(eventually([&] { return fs::exists(next) && h.idle("bot1"); }, 60s)) << h.log();
        EXPECT_EQ(read_file(next), "M3b\n") << h.log();
        EXPECT_FALSE(fs::exists(cut));
    }
    {
        SCOPED_TRACE("a program that reads whole lines");
        bring_up_pieces(h, "bot2");
        const auto file = h.out() / "lines";
        auto reading = run_vyn_with(fmt::format("cat > {}", file.string()), {"send", "bot2"});
        ASSERT_EQ(reading.exit_code, 0) << reading.err;
        ASSERT_TRUE(eventually([&] { return fs::exists(file) && !h.idle("bot2"); }, 30s)) << h.log();
        // As a harness that reports idle while its program reads would.
        std::ofstream(h.home() / "qavery" / "bot2" / ".idle").flush();
        auto sent = run_vyn_with(std::string(6000, 'X') + "\n", {"send", "bot2"});
        EXPECT_THAT(sent.err, HasSubstr("INJECT_PARKED:bot2")) << h.log();
        std::ofstream(h.home() / "qavery" / "bot2" / ".idle").flush();
        auto after = run_vyn_with("tail-line\n", {"send", "bot2"});
        EXPECT_EQ(after.exit_code, 0) << after.err;
        ASSERT_TRUE(eventually([&] { return !read_file(file).empty(); }, 30s)) << h.log();
        EXPECT_EQ(read_file(file), "tail-line\n") << h.log();
    }
}

// Lines of double-width characters longer than the terminal's line buffer,
// typed with a viewer attached, each width putting a character at the right
// margin in one of the two heads: each runs whole, as a narrow one does.
TEST(HostedDelivery, ALongLineOfWideCharactersIsTypedWholeAtEveryWidth) {
    struct Case {
        const char* adapter;
        std::uint16_t cols;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"bash", 80, ""}, {"bash", 80, "a"}, {"bash", 250, ""}, {"bash", 250, "a"},
        {"python", 80, ""}, {"python", 80, "a"},
    };
    test_support::ScopedEnv locale("LC_ALL", "C.UTF-8");
    BashHome h;
    std::string wide;
    for (int i = 0; i < 1334; ++i) wide += "\xe6\xbc\xa2";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {} columns, head '{}'", c.adapter, c.cols, c.head));
        const std::string id = std::string("w-") + c.adapter;
        if (!fs::exists(h.home() / "qavery" / id)) {
            auto created = run_vyn({"endpoint", "create", id, "--adapter", c.adapter});
            ASSERT_EQ(created.exit_code, 0) << created.err;
            auto started = run_vyn({"endpoint", "start", id});
            ASSERT_EQ(started.exit_code, 0) << started.err;
        }
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
        PtyScreen rc({VYN_BINARY, "rc", id}, sys::TermSize{24, c.cols});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        const bool bash = c.adapter == std::string("bash");
        // The session takes the viewer's width before the line is typed. The
        // viewer's resize and a message sent at once race (its screen may be
        // drawn before the resize lands), so the width is asked again until
        // the session has it.
        const std::string want = fmt::format("24 {}\n", c.cols);
        std::string seen;
        for (int probe = 0; probe < 20 && seen != want; ++probe) {
            const auto size = h.out() / fmt::format("size{}-{}", n, probe);
            (void)run_vyn_with(bash ? fmt::format("stty size > {}\n", size.string())
                                    : fmt::format("import os; open('{}', 'w').write('%d %d\\n' % "
                                                  "os.get_terminal_size()[::-1])\n",
                                                  size.string()),
                               {"send", id});
            ASSERT_TRUE(eventually([&] { return read_file(size).ends_with("\n"); }, 30s)) << h.log();
            seen = read_file(size);
            ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
        }
        ASSERT_EQ(seen, want) << h.log();
        const auto file = h.out() / fmt::format("wide{}", n++);
        const std::string text = c.head + wide;
        const std::string line = bash ? write_command(text, file)
                                      : fmt::format("open('{}', 'w').write('{}')", file.string(), text);
        auto sent = run_vyn_with(line + "\n", {"send", id});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_THAT(sent.err, ::testing::Not(HasSubstr("INJECT_PARKED"))) << h.log();
        EXPECT_TRUE(eventually([&] { return read_file(file) == text; }, 30s))
            << (fs::exists(file) ? fs::file_size(file) : 0) << " of " << text.size() << " bytes\n" << h.log();
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
    }
}

// Ctrl-C at the prompt of a hosted program, pressed by the person at `vyn rc`,
// interrupts and nothing more: the program takes the next command, and its
// turn reports still come, so a message sent then is typed at once.
TEST(HostedDelivery, CtrlCAtThePromptLeavesTheSessionRunning) {
    struct Case {
        const char* adapter;
        std::string first, sleeping, second, shown;
    };
    const std::vector<Case> cases = {
        {"bash", "echo one-$((0+1))\r", "sleep 20\r", "echo two-$((1+1))\r", "two-2"},
        {"python", "print('one-%d' % 1)\r", "import time; time.sleep(20)\r", "print('two-%d' % (1+1))\r", "two-2"},
    };
    BashHome h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        const std::string id = std::string("cc-") + c.adapter;
        auto created = run_vyn({"endpoint", "create", id, "--adapter", c.adapter});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        rc.type(c.first);
        ASSERT_TRUE(rc.wait_for("one-1", 30s)) << rc.text();
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
        rc.type("\x03");
        // The interrupt's new prompt reports idle again.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << rc.text() << h.log();
        // A command interrupted while it runs.
        rc.type(c.sleeping);
        ASSERT_TRUE(eventually([&] { return !h.idle(id); }, 30s)) << rc.text() << h.log();
        rc.type("\x03");
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << rc.text() << h.log();
        rc.type(c.second);
        ASSERT_TRUE(rc.wait_for(c.shown, 30s)) << rc.text() << h.log();
        ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << rc.text() << h.log();
        EXPECT_THAT(rc.text(), ::testing::Not(HasSubstr("ended"))) << h.log();
        auto sent = run_vyn_with(c.adapter == std::string("bash") ? "echo sent-$((2+1))\n" : "print('sent-%d' % 3)\n",
                                 {"send", id});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        // Typed at once, or at the next idle report when the person's own
        // typing is still fresh: either way only while the reports come.
        EXPECT_THAT(sent.err, ::testing::AnyOf(HasSubstr("SENT:" + id), HasSubstr("QUEUED:" + id)));
        EXPECT_TRUE(rc.wait_for("sent-3", 30s)) << rc.text() << h.log();
    }
}

// A message larger than a hosted session takes is refused at the send, live
// session or not, naming the bound, and nothing is left in the spool to hold
// up the mail behind it; the bound is the body's, so one just within it goes.
TEST(HostedDelivery, AMessageAboveTheHostedBoundIsRefusedAtTheSendLiveOrNot) {
    BashHome h;
    h.bring_up("bot1");
    auto made = run_vyn({"endpoint", "create", "idle1", "--adapter", "bash"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string over(proto::limits::hosted_message_bytes + 1, 'x');
    const std::string bound = fmt::format("the {} bytes a hosted session takes", proto::limits::hosted_message_bytes);
    for (const std::string id : {"bot1", "idle1"}) {
        SCOPED_TRACE(id);
        auto sent = run_vyn_with(over + "\n", {"send", id});
        EXPECT_EQ(sent.exit_code, 1) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr(fmt::format("MSG_TOO_LARGE:{}: the message is more than {}", id, bound)));
    }
    // Just within the bound: the body counts, not the element around it.
    const auto file = h.out() / "within";
    const std::string within =
        write_command(std::string(proto::limits::hosted_message_bytes - 64 - file.string().size(), 'w'), file);
    ASSERT_LE(within.size(), proto::limits::hosted_message_bytes);
    ASSERT_GT(within.size() + 60, proto::limits::hosted_message_bytes);
    auto near = run_vyn_with(within + "\n", {"send", "idle1"});
    EXPECT_EQ(near.exit_code, 0) << near.err;
    EXPECT_THAT(near.err, HasSubstr("QUEUED:idle1"));
    auto after = run_vyn_with("echo fine\n", {"send", "bot1"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_THAT(after.err, HasSubstr("SENT:bot1"));
}

// A message whose first line ends the shell: the rest is typed into a
// terminal that closes half-way. It is parked, not typed again from its start
// into the session that comes back, and both the sender and `vyn msg show`
// say so.
TEST(HostedDelivery, AMessageTheSessionStopsTakingHalfWayIsParkedNotRetyped) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "parked.log";
    std::string body = "exit\n";
    for (int i = 0; i < 3000; ++i) body += fmt::format("echo P{} >> {}\n", i, log.string());
    auto sent = run_vyn_with(body, {"send", "bot1"});
    EXPECT_EQ(sent.exit_code, 1) << sent.err;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(sent.err, id,
                                  std::regex("INJECT_PARKED:bot1: stopped before it was typed whole — .* "
                                             "never typed again \\(vyn msg show ([A-Z2-9]+)\\)")))
        << sent.err;
    auto shown = run_vyn({"msg", "show", id[1].str()});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("parked: not typed whole (the session's terminal closed"));
    // What was sent, as sent: the shell's `>>`, not the envelope's markup.
    EXPECT_THAT(shown.out, HasSubstr(fmt::format("\nexit\necho P0 >> {}\n", log.string())));
    EXPECT_THAT(shown.out, ::testing::Not(HasSubstr("&gt;")));
    // The shell is gone (the daemon may bring a new one up by itself) and
    // nothing brings the message back into a new one.
    (void)run_vyn({"endpoint", "start", "bot1"});
    ASSERT_TRUE(eventually([&] { return h.idle("bot1"); }, 30s)) << h.log();
    auto probe = run_vyn_with(fmt::format("echo after >> {}", log.string()), {"send", "bot1"});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    ASSERT_TRUE(eventually([&] { return read_file(log).find("after") != std::string::npos; }, 30s)) << h.log();
    EXPECT_EQ(lines_of(read_file(log)), std::vector<std::string>{"after"});
}

// Stopped while it waits for the daemon's answer, a send whose message the
// session stops taking half-way says what the answer said: parked, never
// typed again, not "typed". And it is not typed by a later start either.
TEST(HostedDelivery, ASendInterruptedBeforeAParkedAnswerSaysItIsParked) {
    BashHome h;
    h.bring_up("bot1");
    const auto log = h.out() / "parked.log";
    const auto begun = h.out() / "begun";
    // The shell reads the first line, then ends while the rest is typed.
    std::string body = fmt::format("touch {}; sleep 2; exit\n", begun.string());
    for (int i = 0; i < 3000; ++i) body += fmt::format("echo P{} >> {}\n", i, log.string());
    const auto input = h.out() / "body.txt";
    std::ofstream(input) << body;
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const pid_t sender = spawn_vyn({"send", "bot1"}, out.string(), err.string(), input.string());
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(begun); }, 30s)) << h.log();
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    const std::string said = read_file(err);
    EXPECT_THAT(said, ::testing::StartsWith("SEND_WAITING:bot1: the daemon took the message whole and is "
                                            "answering"));
    std::smatch id;
    ASSERT_TRUE(std::regex_search(said, id,
                                  std::regex("\nSEND_INTERRUPTED:bot1: the daemon answered that the message was "
                                             "stopped before it was typed whole into bot1 — .*; kept in its spool, "
                                             "never typed again \\(vyn msg show ([A-Z2-9]+)\\)\n$")))
        << said;
    EXPECT_THAT(said, ::testing::Not(HasSubstr("it is typed into")));
    auto shown = run_vyn({"msg", "show", id[1].str()});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("parked: not typed whole"));
    (void)run_vyn({"endpoint", "start", "bot1"});
    ASSERT_TRUE(eventually([&] { return h.idle("bot1"); }, 30s)) << h.log();
    auto probe = run_vyn_with(fmt::format("echo after >> {}", log.string()), {"send", "bot1"});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    ASSERT_TRUE(eventually([&] { return read_file(log).find("after") != std::string::npos; }, 30s)) << h.log();
    EXPECT_EQ(lines_of(read_file(log)), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace vyn::test::hosted_delivery
