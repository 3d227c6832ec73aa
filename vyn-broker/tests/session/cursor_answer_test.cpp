/*
 * Tests how a cursor position request from the program is answered: pending output goes to the
 * consumer first, then the report is written to the pty and flushed. The fixture wires both
 * directions into one event list, so each test compares the order directly. The last test puts the
 * terminal scanner in front.
 */
#include "vyn/broker/session/cursor_answer.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "vyn/term/pty_reader.hpp"

namespace vyn::broker {
namespace {

// Records what reaches the program and what reaches the consumer, in one
// timeline so that the order of the two is visible.
struct Timeline {
    std::vector<std::string> events;
};

// When told to fail, write_all records nothing, but flush would still leave an entry. An empty
// event list therefore also proves that no flush followed the failed write.
class FakeWriter final : public PtyAnswerWriter {
  public:
    FakeWriter(Timeline& t, bool fail) : t_(t), fail_(fail) {}
    std::expected<void, std::error_code> write_all(std::string_view bytes) override {
        if (fail_) return std::unexpected(std::make_error_code(std::errc::io_error));
        t_.events.push_back("pty:" + std::string(bytes));
        return {};
    }
    std::expected<void, std::error_code> flush() override {
        t_.events.push_back("flush");
        return {};
    }

  private:
    Timeline& t_;
    bool fail_;
};

// The sink captures this and the writer holds a reference to t, so a fixture must stay where it
// was built.
struct Fixture {
    Timeline t;
    CursorAnswerContext ctx;
    explicit Fixture(std::optional<CursorPosition> position = std::nullopt, bool failing_writer = false) {
        ctx.output_sink = [this](std::string_view b) { t.events.push_back("out:" + std::string(b)); };
        ctx.output_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (position) {
            ctx.position_provider =
                std::make_shared<const std::function<CursorPosition()>>([p = *position] { return p; });
        }
        ctx.pty_writer = std::make_shared<PoisonLock<std::unique_ptr<PtyAnswerWriter>>>(
            std::make_unique<FakeWriter>(t, failing_writer));
        ctx.answers = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
};

TEST(CursorAnswer, ReportsTheProvidedPositionOrTheHomeCorner) {
    EXPECT_EQ(cursor_position_report({24, 80}), std::string("\x1b[24;80R"));
    // Escape, "[", "24", ";", "80" and "R" make 8 bytes.
    EXPECT_EQ(cursor_position_report({24, 80}).size(), 8u);

    Fixture with({{24, 80}});
    std::string pending;
    answer_cursor_position_request(with.ctx, pending);
    EXPECT_EQ(with.t.events, (std::vector<std::string>{"pty:\x1b[24;80R", "flush"}));
    // The report goes to the program, so it does not count as output; only the bytes given to the
    // sink do.
    EXPECT_EQ(*with.ctx.output_bytes, 0u);
    EXPECT_EQ(*with.ctx.answers, 1u);

    Fixture without;
    answer_cursor_position_request(without.ctx, pending);
    EXPECT_EQ(without.t.events, (std::vector<std::string>{"pty:\x1b[1;1R", "flush"}));
}

TEST(CursorAnswer, PendingOutputGoesOutBeforeTheAnswer) {
    Fixture f({{3, 7}});
    std::string pending = "abc";
    answer_cursor_position_request(f.ctx, pending);
    EXPECT_EQ(f.t.events, (std::vector<std::string>{"out:abc", "pty:\x1b[3;7R", "flush"}));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(*f.ctx.output_bytes, 3u);
    EXPECT_EQ(*f.ctx.answers, 1u);
}

TEST(CursorAnswer, ALostAnswerStillCounts) {
    Fixture failing(std::nullopt, /*failing_writer=*/true);
    std::string pending;
    answer_cursor_position_request(failing.ctx, pending);
    EXPECT_TRUE(failing.t.events.empty());
    EXPECT_EQ(*failing.ctx.answers, 1u);

    Fixture poisoned;
    // An exception thrown while the lock is held poisons it. The answer is then dropped without an
    // error, yet the pending output is still delivered and the answer is counted.
    EXPECT_THROW(
        poisoned.ctx.pty_writer->with([](auto&) -> void { throw std::runtime_error("holder failed"); }),
        std::runtime_error);
    ASSERT_TRUE(poisoned.ctx.pty_writer->poisoned());
    pending = "xy";
    answer_cursor_position_request(poisoned.ctx, pending);
    EXPECT_EQ(poisoned.t.events, (std::vector<std::string>{"out:xy"}));
    EXPECT_EQ(*poisoned.ctx.answers, 1u);
}

// The session's reader finds the requests with the terminal module's scanner
// and hands each to the answer.
TEST(CursorAnswer, AnswersTheScannersRequestsAfterTheOutputBeforeThem) {
    Fixture f;
    term::CursorRequestScanner scanner;
    std::string pending;
    auto answer = [&](std::string& before) { answer_cursor_position_request(f.ctx, before); };
    // The last two bytes might begin a request, so the scanner holds them back and passes on only
    // "text".
    scanner.scan("text\x1b[", pending, answer);
    EXPECT_EQ(pending, "text");
    EXPECT_EQ(scanner.held(), "\x1b[");
    scanner.scan("6", pending, answer);
    EXPECT_EQ(scanner.held(), "\x1b[6");
    scanner.scan("n!", pending, answer);
    // The output before the request was delivered first, then answered.
    EXPECT_EQ(f.t.events, (std::vector<std::string>{"out:text", "pty:\x1b[1;1R", "flush"}));
    // The answer emptied pending, so only the byte after the request is left.
    EXPECT_EQ(pending, "!");
    // A sequence that turns out not to be a request is released unchanged, including the held
    // escape byte.
    scanner.scan("\x1b", pending, answer);
    scanner.scan("[7", pending, answer);
    EXPECT_EQ(pending, "!\x1b[7");
}

}  // namespace
}  // namespace vyn::broker
