/*
 * Checks that a cursor position request (ESC [ 6 n) found in a program's output is taken out of
 * that output and answered on the program's terminal. Fixture builds a CursorAnswerContext whose
 * output sink and terminal writer both append to one Timeline, so a test can compare the whole
 * sequence of effects. The first tests call answer_cursor_position_request directly; the later
 * ones go through CursorRequestFilter, which finds requests across reads and leaves ordinary text
 * in the caller's pending string until it has to go out.
 */
#include "vyn/daemon/cursor_answer.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vyn::daemon {
namespace {

// Records what reaches the program and what reaches the consumer, in one
// timeline so that the order of the two is visible.
struct Timeline {
    std::vector<std::string> events;
};

class FakeWriter final : public PtyAnswerWriter {
  public:
    FakeWriter(Timeline& t, bool fail) : t_(t), fail_(fail) {}
    // A failing writer records nothing, so an empty timeline means that no answer got through.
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

// The sink captures this and the writer holds a reference to t, so a Fixture has to stay where it
// was built: a copy would go on reporting into the original's timeline. Declaring t before ctx
// keeps it alive until the writer is destroyed.
struct Fixture {
    Timeline t;
    CursorAnswerContext ctx;
    explicit Fixture(std::optional<CursorPosition> position = std::nullopt, bool failing_writer = false) {
        ctx.output_sink = [this](std::string_view b) { t.events.push_back("out:" + std::string(b)); };
        ctx.output_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Without a position the provider stays unset, which is the case answered with row 1,
        // column 1.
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
    // The escape character is one byte, so ESC [ 2 4 ; 8 0 R makes eight.
    EXPECT_EQ(cursor_position_report({24, 80}).size(), 8u);

    Fixture with({{24, 80}});
    std::string pending;
    answer_cursor_position_request(with.ctx, pending);
    EXPECT_EQ(with.t.events, (std::vector<std::string>{"pty:\x1b[24;80R", "flush"}));
    // The counter covers bytes delivered to the consumer; the answer written to the terminal does
    // not add to it.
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
    // An exception thrown while the lock is held poisons it, and the writer behind it can then no
    // longer be used for an answer.
    EXPECT_THROW(
        poisoned.ctx.pty_writer->with([](auto&) -> void { throw std::runtime_error("holder failed"); }),
        std::runtime_error);
    ASSERT_TRUE(poisoned.ctx.pty_writer->poisoned());
    pending = "xy";
    answer_cursor_position_request(poisoned.ctx, pending);
    // The waiting output still reaches the consumer although the writer is out of reach; only the
    // answer is lost.
    EXPECT_EQ(poisoned.t.events, (std::vector<std::string>{"out:xy"}));
    EXPECT_EQ(*poisoned.ctx.answers, 1u);
}

TEST(CursorRequestFilter, RemovesRequestsWhereverTheReadsSplitThem) {
    // Holds four real requests among near misses: an ESC [ cut off by a new escape, an ESC [ 6 x,
    // and a lone ESC directly before a request. Matching must start afresh at the second escape
    // and still pass the abandoned bytes on.
    const std::string output = "ab\x1b[6ncd\x1b[\x1b[6n\x1b[6x\x1b\x1b[6nend\x1b[6n";
    // Every way of cutting the output in two gives the same result as one read.
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        Fixture f({{2, 5}});
        CursorRequestFilter filter;
        std::string pending;
        filter.feed(std::string_view(output).substr(0, cut), pending, f.ctx);
        filter.feed(std::string_view(output).substr(cut), pending, f.ctx);
        EXPECT_EQ(*f.ctx.answers, 4u) << cut;
        std::string delivered;
        for (const auto& e : f.t.events) {
            if (e.starts_with("out:")) delivered += e.substr(4);
        }
        // Text may sit in either place, so the two are joined. The expected literal is split
        // because \x1b followed directly by the e of "end" would be read as one longer hex escape.
        EXPECT_EQ(delivered + pending,
                  "abcd\x1b[\x1b[6x\x1b"
                  "end")
            << cut;
        EXPECT_TRUE(filter.held().empty());
    }
}

TEST(CursorRequestFilter, HoldsAPossibleStartUntilTheNextRead) {
    Fixture f;
    CursorRequestFilter filter;
    std::string pending;
    // The last two bytes could begin a request, so they are held back and not added to pending.
    filter.feed("text\x1b[", pending, f.ctx);
    EXPECT_EQ(pending, "text");
    EXPECT_EQ(filter.held(), "\x1b[");
    filter.feed("6", pending, f.ctx);
    EXPECT_EQ(filter.held(), "\x1b[6");
    filter.feed("n!", pending, f.ctx);
    // The output before the request was delivered first, then answered.
    EXPECT_EQ(f.t.events, (std::vector<std::string>{"out:text", "pty:\x1b[1;1R", "flush"}));
    EXPECT_EQ(pending, "!");
    filter.feed("\x1b", pending, f.ctx);
    // The 7 rules out a request, so the held escape is released ahead of the new bytes and nothing
    // is lost or reordered.
    filter.feed("[7", pending, f.ctx);
    EXPECT_EQ(pending, "!\x1b[7");
}

}  // namespace
}  // namespace vyn::daemon
