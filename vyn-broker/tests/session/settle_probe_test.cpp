// The settle before a message is typed, on real pseudo-terminals: a program
// that reads its keys itself is ready at once, without a byte written to it;
// one in line mode that prints nothing is waited for up to the window.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "captured_lines.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/settle_probe.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/term/pty.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::broker::settle_test {
namespace {

using namespace std::chrono_literals;
using vyn::test_support::ScopedEnv;

struct Program {
    explicit Program(term::Pty spawned) : pty(std::move(spawned)) {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        (void)pty.child->kill();
        (void)pty.child->wait();
    }
    term::Pty pty;
    // Everything the program printed within `limit`, until `until` shows.
    std::string read_for(std::chrono::milliseconds limit, std::string_view until = {}) {
        std::string out;
        std::array<char, 4096> buf{};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = pty.master->read_now(buf);
            if (got && *got && **got > 0) {
                out.append(buf.data(), **got);
                if (!until.empty() && out.find(until) != std::string::npos) return out;
                continue;
            }
            std::this_thread::sleep_for(5ms);
        }
        return out;
    }
};

// A program on its terminal once it has printed "ready", and a session whose
// output the test publishes itself.
struct Settling {
    explicit Settling(const std::string& script) {
        auto pty = term::pty_spawn_command("sh", {"-c", script}, 24, 80, std::nullopt, {});
        if (!pty) {
            ADD_FAILURE() << pty.error().text();
            return;
        }
        program.emplace(std::move(*pty));
        EXPECT_NE(program->read_for(10s, "ready").find("ready"), std::string::npos);
        input = pty_input_writer_for(program->pty.writer, "");
    }
    ~Settling() {
        if (input) pty_input_writer_close(*input);
    }
    bool probe() { return settle_probe(LaneSession{session, 4}, "ep", lines.sink(), input.get()); }

    std::optional<Program> program;
    std::shared_ptr<PtyInputWriter> input;
    std::shared_ptr<Session> session = session_state_new(4, 64, "", 24, 80);
    testing::CapturedLines lines;
};

// Out of line mode, `cat` hands back every byte it is given: a probe written
// into the terminal would come back (and sit in a line editor's line). The
// probe ends at once all the same, though the session prints nothing.
TEST(SettleProbe, AProgramReadingItsOwnKeysIsReadyAtOnceAndIsWrittenNothing) {
    ScopedEnv window{"VYN_INJECT_SETTLE_MS", "60000"};
    Settling s("stty -icanon -echo; echo ready; exec cat");
    ASSERT_TRUE(s.program && s.input);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.probe());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(s.lines.matching("INJECT_SETTLE_TIMEOUT").empty());
    EXPECT_EQ(s.program->read_for(300ms), "");
}

// In line mode and silent, the terminal says nothing of the program's
// readiness: the window runs out and says so; output ends it at once.
TEST(SettleProbe, ALineModeProgramIsWaitedForUntilItPrintsOrTheWindowEnds) {
    ScopedEnv window{"VYN_INJECT_SETTLE_MS", "200"};
    Settling s("echo ready; exec sleep 60");
    ASSERT_TRUE(s.program && s.input);
    EXPECT_FALSE(s.probe());
    EXPECT_EQ(s.lines.matching("INJECT_SETTLE_TIMEOUT:ep:").size(), 1u);

    ScopedEnv longer{"VYN_INJECT_SETTLE_MS", "60000"};
    std::thread printer([&] {
        std::this_thread::sleep_for(50ms);
        auto locked = session_state_lock(*s.session, stderr_line_sink(), 4);
        session_output_publish(*locked, "$ ");
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.probe());
    printer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace vyn::broker::settle_test
