#include "vyn/broker/session/pty_input_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::broker {
namespace {

using vyn::test_support::ScopedEnv;

// A terminal that takes nothing until it is opened, as a program that does not read.
struct StuckTerminal {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    std::vector<std::string> written;
    PtyInputSink sink() {
        return [this](std::string_view bytes) -> std::expected<void, std::error_code> {
            std::unique_lock lock(mu);
            ++entered;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            written.emplace_back(bytes);
            cv.notify_all();
            return {};
        };
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    void wait_entered() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered > 0; });
    }
    void wait_written(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return written.size() >= n; });
    }
};

struct Recorded {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> calls;
    BackpressureRecorder recorder() {
        return [this](const std::string& endpoint, bool on) {
            std::lock_guard lock(mu);
            calls.emplace_back(endpoint, on);
        };
    }
};

TEST(PtyInputWriter, AFullQueueRefusesAtOnceAndFlagsOnlyTheEdges) {
    ScopedEnv depth("VYN_INPUT_QUEUE_DEPTH", "2");
    StuckTerminal terminal;
    Recorded recorded;
    auto writer = pty_input_writer_new(terminal.sink(), "alpha", recorded.recorder());
    // The writer thread takes "a" and blocks on the terminal; "b" and "c" fill
    // the queue, and the third write while the terminal does not read is refused.
    ASSERT_TRUE(pty_write_plain(*writer, "a"));
    terminal.wait_entered();
    EXPECT_TRUE(pty_write_plain(*writer, "b"));
    EXPECT_TRUE(pty_write_plain(*writer, "c"));
    EXPECT_FALSE(writer->backpressure());
    EXPECT_FALSE(pty_write_plain(*writer, "d"));
    EXPECT_FALSE(pty_write_plain(*writer, "e"));
    EXPECT_TRUE(writer->backpressure());
    {
        std::lock_guard lock(recorded.mu);
        ASSERT_EQ(recorded.calls.size(), 1u);
        EXPECT_EQ(recorded.calls[0], (std::pair<std::string, bool>{"alpha", true}));
    }
    terminal.release();
    terminal.wait_written(3);
    EXPECT_TRUE(pty_write_plain(*writer, "f"));
    EXPECT_TRUE(pty_write_plain(*writer, "g"));
    terminal.wait_written(5);
    EXPECT_FALSE(writer->backpressure());
    std::lock_guard lock(recorded.mu);
    ASSERT_EQ(recorded.calls.size(), 2u);
    EXPECT_EQ(recorded.calls[1], (std::pair<std::string, bool>{"alpha", false}));
    EXPECT_EQ(terminal.written, (std::vector<std::string>{"a", "b", "c", "f", "g"}));
}

// A terminal that takes at most `room` bytes at once without waiting.
struct RoomyTerminal {
    std::mutex mu;
    std::size_t room = 0;
    std::vector<std::string> direct;
    PtyInputTrySink try_sink() {
        return [this](std::string_view bytes) -> std::expected<std::size_t, std::error_code> {
            std::lock_guard lock(mu);
            const auto n = std::min(room, bytes.size());
            if (n) direct.emplace_back(bytes.substr(0, n));
            room -= n;
            return n;
        };
    }
    void set_room(std::size_t n) {
        std::lock_guard lock(mu);
        room = n;
    }
};

TEST(PtyInputWriter, APlainWriteWithNothingAheadGoesStraightToTheTerminalAndTheRestKeepsItsPlace) {
    ScopedEnv depth("VYN_INPUT_QUEUE_DEPTH", "1");
    StuckTerminal terminal;
    RoomyTerminal roomy;
    roomy.set_room(3);
    Recorded recorded;
    auto writer = pty_input_writer_new(terminal.sink(), "alpha", recorded.recorder(), roomy.try_sink());
    // Taken on the caller's thread, whole: the writer thread never sees it.
    ASSERT_TRUE(pty_write_plain(*writer, "ab"));
    EXPECT_EQ(roomy.direct, (std::vector<std::string>{"ab"}));
    // One byte fits; the rest goes to the writer thread ahead of anything
    // later, even at the queue's depth, and later writes queue behind it.
    ASSERT_TRUE(pty_write_plain(*writer, "cde"));
    terminal.wait_entered();
    roomy.set_room(100);
    EXPECT_TRUE(pty_write_plain(*writer, "f"));
    EXPECT_FALSE(pty_write_plain(*writer, "g"));  // the depth still holds
    terminal.release();
    // Once the queue is empty again, an injected write takes the direct road
    // too. The writer thread lets go of the queue just after its last write
    // returns, so "written" alone does not yet mean idle.
    terminal.wait_written(2);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!writer->idle() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(writer->idle());
    auto evidence = delivery_evidence_new();
    ASSERT_TRUE(pty_write_record(*writer, PtyWrite::injected("h", PtyWrite::Key, evidence)));
    EXPECT_TRUE(evidence->wait_landed(std::chrono::steady_clock::now()));
    {
        std::lock_guard lock(roomy.mu);
        EXPECT_EQ(roomy.direct, (std::vector<std::string>{"ab", "c", "h"}));
    }
    {
        std::lock_guard lock(terminal.mu);
        EXPECT_EQ(terminal.written, (std::vector<std::string>{"de", "f"}));
    }
    std::lock_guard lock(recorded.mu);
    ASSERT_EQ(recorded.calls.size(), 2u);  // "g" was refused, "h" taken
}

// An injected write with nothing ahead of it goes straight to the terminal and
// settles its evidence there; what the terminal does not take goes to the
// writer thread ahead of later writes, and the evidence lands only once that
// rest is written. A text cut that way is one text to the evidence.
TEST(PtyInputWriter, AnInjectedWriteGoesStraightToTheTerminalAndLandsOnlyWhenWholly) {
    StuckTerminal terminal;
    RoomyTerminal roomy;
    roomy.set_room(100);
    auto writer = pty_input_writer_new(terminal.sink(), "", {}, roomy.try_sink());
    auto evidence = delivery_evidence_new();
    ASSERT_TRUE(pty_write_record(*writer, PtyWrite::injected("hello", PtyWrite::LastChunk, evidence)));
    EXPECT_TRUE(evidence->wait_landed(std::chrono::steady_clock::now()));  // no wait: it is written
    EXPECT_FALSE(writer->bookkeeping()->in_flight.load());
    EXPECT_TRUE(writer->bookkeeping()->texts.matches("hello", std::chrono::steady_clock::now()));

    roomy.set_room(2);
    auto cut = delivery_evidence_new();
    ASSERT_TRUE(pty_write_record(*writer, PtyWrite::injected("world", PtyWrite::LastChunk, cut)));
    ASSERT_TRUE(pty_write_plain(*writer, "!"));  // behind the rest, though the terminal has room now
    terminal.wait_entered();
    EXPECT_FALSE(cut->wait_landed(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_FALSE(writer->bookkeeping()->texts.matches("world", std::chrono::steady_clock::now()));
    terminal.release();
    ASSERT_TRUE(cut->wait_landed(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    terminal.wait_written(2);
    EXPECT_TRUE(writer->bookkeeping()->texts.matches("world", std::chrono::steady_clock::now()));
    const auto parts = cut->written();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size, 2u);
    EXPECT_EQ(parts[1].size, 3u);
    EXPECT_EQ(parts[1].chunk_flag, PtyWrite::LastChunk);
    std::lock_guard room(roomy.mu);
    EXPECT_EQ(roomy.direct, (std::vector<std::string>{"hello", "wo"}));
    std::lock_guard written(terminal.mu);
    EXPECT_EQ(terminal.written, (std::vector<std::string>{"rld", "!"}));
}

// A terminal that refuses the write at once breaks the drive's evidence, as the
// writer thread's failed write does, and marks the session's writes unproven.
TEST(PtyInputWriter, AnInjectedWriteTheTerminalRefusesBreaksItsEvidence) {
    StuckTerminal terminal;
    terminal.release();
    auto writer = pty_input_writer_new(terminal.sink(), "", {}, [](std::string_view) {
        return std::expected<std::size_t, std::error_code>(std::unexpected(std::make_error_code(std::errc::io_error)));
    });
    auto evidence = delivery_evidence_new();
    EXPECT_TRUE(pty_write_record(*writer, PtyWrite::injected("x", PtyWrite::Key, evidence)));
    EXPECT_TRUE(evidence->broken());
    EXPECT_FALSE(evidence->wait_landed(std::chrono::steady_clock::now()));
    EXPECT_TRUE(writer->bookkeeping()->unproven.load());
    std::lock_guard lock(terminal.mu);
    EXPECT_TRUE(terminal.written.empty());
}

TEST(PtyInputWriter, TheDepthIsAPositiveNumberOrTheDefault) {
    struct Case {
        const char* value;
        std::size_t depth;
    } cases[] = {{nullptr, 4096}, {"0", 4096}, {"-1", 4096}, {"two", 4096}, {"", 4096}, {"2", 2}, {"17", 17}};
    for (auto& c : cases) {
        ScopedEnv depth("VYN_INPUT_QUEUE_DEPTH", c.value);
        EXPECT_EQ(input_queue_depth(), c.depth) << (c.value ? c.value : "(unset)");
    }
}

TEST(PtyInputWriter, AClosedQueueRefusesWithoutRaisingBackpressure) {
    StuckTerminal terminal;
    terminal.release();
    Recorded recorded;
    auto writer = pty_input_writer_new(terminal.sink(), "alpha", recorded.recorder());
    pty_input_writer_close(*writer);
    auto evidence = delivery_evidence_new();
    EXPECT_FALSE(pty_write_record(*writer, PtyWrite::injected("x", PtyWrite::Key, evidence)));
    EXPECT_FALSE(pty_write_plain(*writer, "y"));
    EXPECT_FALSE(writer->backpressure());
    EXPECT_TRUE(evidence->broken());
    EXPECT_TRUE(recorded.calls.empty());
}

// How many threads of this process bear the name.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// The program is gone, but a process it left holds its terminal open and
// never reads: what the terminal did not take waits on the terminals' loop
// (no thread of the session's own), until the close gives it up as lost.
// (The leader's exit hangs the terminal's group up: the process it leaves
// ignores that, as a daemonised child would.)
TEST(PtyInputWriter, TheCloseEndsAWriterWaitingOnATerminalNobodyReads) {
    auto pty = term::pty_spawn_command("sh", {"-c", "trap '' HUP; sleep 60 & exit 0"}, 24, 80, std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    struct Reap {
        term::ChildProcess& child;
        ~Reap() {
            (void)child.kill();  // the group: the sleep that holds the terminal
            (void)child.wait();
        }
    } reap{*pty->child};
    const std::size_t before = threads_named("pty-input");
    auto writer = pty_input_writer_for(pty->writer, "");
    // Whole lines, so that the terminal's line buffer fills and holds them,
    // and far more than the terminal takes before it stops taking.
    std::string lines;
    for (int i = 0; i < 100'000; ++i)
        lines += "echo x\n";
    auto evidence = delivery_evidence_new();
    ASSERT_TRUE(pty_write_record(*writer, PtyWrite::injected(lines, PtyWrite::LastChunk, evidence)));
    // Part of it went at once; the rest waits for room that never comes.
    EXPECT_TRUE(evidence->any_written());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writer->idle());
    EXPECT_FALSE(evidence->wait_landed(std::chrono::steady_clock::now()));
    EXPECT_EQ(threads_named("pty-input"), before);
    pty_input_writer_close(*writer);
    EXPECT_TRUE(evidence->broken());
    EXPECT_TRUE(writer->idle());
}

// What the terminal did not take at once reaches it once the program reads,
// in order and whole, with no thread of the session's own to write it.
TEST(PtyInputWriter, WhatWaitsForRoomLandsInOrderOnceTheProgramReads) {
    // Raw and silent first, so that nothing typed comes back to a reader
    // nobody runs; the pause lets the terminal fill before the program reads.
    auto pty = term::pty_spawn_command("sh", {"-c", "stty raw -echo; echo go; sleep 0.3; exec cat >/dev/null"},
                                       24, 80, std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    struct Reap {
        term::ChildProcess& child;
        ~Reap() {
            (void)child.kill();
            (void)child.wait();
        }
    } reap{*pty->child};
    std::string seen;
    std::array<char, 256> buffer;
    while (seen.find("go") == std::string::npos) {
        auto n = pty->master->read(buffer);
        ASSERT_TRUE(n && *n > 0);
        seen.append(buffer.data(), *n);
    }
    auto writer = pty_input_writer_for(pty->writer, "");
    auto evidence = delivery_evidence_new();
    std::string expected;
    for (int chunk = 0; chunk < 40; ++chunk) {
        std::string text;
        for (int i = 0; i < 100; ++i)
            text += fmt::format("line {} {}\n", chunk, i);
        expected += text;
        ASSERT_TRUE(pty_write_record_paced(
            *writer, PtyWrite::injected(text, chunk == 39 ? PtyWrite::LastChunk : PtyWrite::MiddleChunk, evidence)));
    }
    ASSERT_TRUE(evidence->wait_landed(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    std::size_t landed = 0;
    for (const auto& written : evidence->written())
        landed += written.size;
    EXPECT_EQ(landed, expected.size());
    EXPECT_TRUE(writer->idle());
}

TEST(PtyInputWriter, InjectedWritesLeaveTheirEvidence) {
    StuckTerminal terminal;
    terminal.release();
    auto writer = pty_input_writer_new(terminal.sink(), "", {});
    auto evidence = delivery_evidence_new();
    EXPECT_TRUE(pty_write_record(*writer, PtyWrite::injected("hel", PtyWrite::MiddleChunk, evidence)));
    EXPECT_TRUE(pty_write_record(*writer, PtyWrite::injected("lo", PtyWrite::LastChunk, evidence)));
    terminal.wait_written(2);
    // The evidence is recorded after the write returns; the bookkeeping's flag clears after it.
    while (writer->bookkeeping()->in_flight.load() || evidence->written().size() < 2)
        std::this_thread::yield();
    auto written = evidence->written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].size, 3u);
    EXPECT_EQ(written[1].chunk_flag, PtyWrite::LastChunk);
    EXPECT_FALSE(evidence->broken());
}

TEST(PtyInputWriter, TheFlagReachesTheEndpointRecordAndAnEmptyEndpointTouchesNothing) {
    testing::ScratchDir home;
    ScopedEnv vyn_home("VYN_HOME", home.path().c_str());
    auto dir = store::endpoint_dir("alpha");
    ASSERT_TRUE(dir.has_value());
    std::filesystem::create_directories(*dir);
    store::InfoJson info;
    info.id = "alpha";
    ASSERT_TRUE(store::info_write_locked(*dir, info).has_value());

    set_input_backpressure("alpha", true);
    EXPECT_EQ(store::info_read(*dir)->input_backpressure, std::optional<bool>(true));
    set_input_backpressure("alpha", false);
    EXPECT_FALSE(store::info_read(*dir)->input_backpressure.value_or(false));
    auto before = std::filesystem::last_write_time(*dir / "info.json");
    set_input_backpressure("", true);
    EXPECT_EQ(std::filesystem::last_write_time(*dir / "info.json"), before);
}

}  // namespace
}  // namespace vyn::broker
