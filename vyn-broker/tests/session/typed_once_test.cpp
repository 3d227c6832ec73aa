// The broker's record of the messages it typed: a copy of one is not typed
// again whatever request brings it, one whose typing ended with nothing typed
// may be typed by the next, and the record stays within its bound.
#include "vyn/broker/session/typed_once.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::broker {
namespace {

using namespace std::chrono_literals;
using Seen = TypedOnce::Seen;

TypedOnce::Clock::time_point soon() {
    return TypedOnce::Clock::now() + 50ms;
}

TEST(TypedOnce, ACopyOfATypedMessageIsNotTypedAgainAndOneLetGoIs) {
    TypedOnce once(16);
    EXPECT_EQ(once.claim("a", "m1", std::nullopt, soon()).seen, Seen::Fresh);
    once.typed("a", "m1");
    // The request's copy and the drain's row alike.
    EXPECT_EQ(once.claim("a", "m1", std::nullopt, soon()).seen, Seen::Typed);
    EXPECT_EQ(once.claim("a", "m1", 7, soon()).seen, Seen::Typed);
    // The same id for another endpoint is another message.
    EXPECT_EQ(once.claim("b", "m1", std::nullopt, soon()).seen, Seen::Fresh);
    // Nothing typed: the next request types it.
    once.released("b", "m1");
    EXPECT_EQ(once.claim("b", "m1", std::nullopt, soon()).seen, Seen::Fresh);
    {
        TypingClaim claim(once, "b", "m1");
    }
    EXPECT_EQ(once.claim("b", "m1", std::nullopt, soon()).seen, Seen::Fresh);
}

TEST(TypedOnce, AHeldMessageIsTypedAgainOnlyFromItsOwnRow) {
    TypedOnce once(16);
    ASSERT_EQ(once.claim("a", "m1", std::nullopt, soon()).seen, Seen::Fresh);
    once.held("a", "m1", 42);
    auto direct = once.claim("a", "m1", std::nullopt, soon());
    EXPECT_EQ(direct.seen, Seen::Held);
    EXPECT_EQ(direct.row, 42);
    EXPECT_EQ(once.claim("a", "m1", 41, soon()).seen, Seen::Held);
    // Its row claimed again: the typing ended with nothing typed and the row waits.
    EXPECT_EQ(once.claim("a", "m1", 42, soon()).seen, Seen::Fresh);
    EXPECT_EQ(once.claim("a", "m1", 43, soon()).seen, Seen::Busy);
}

// A copy that comes while the first is typed waits for its outcome.
TEST(TypedOnce, ACopyThatComesWhileTheFirstIsTypedWaitsForItsOutcome) {
    struct Case {
        const char* name;
        void (*settle)(TypedOnce&);
        Seen seen;
    };
    const Case cases[] = {
        {"typed", [](TypedOnce& o) { o.typed("a", "m1"); }, Seen::Typed},
        {"held", [](TypedOnce& o) { o.held("a", "m1", 9); }, Seen::Held},
        {"nothing typed", [](TypedOnce& o) { o.released("a", "m1"); }, Seen::Fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypedOnce once(16);
        ASSERT_EQ(once.claim("a", "m1", std::nullopt, soon()).seen, Seen::Fresh);
        auto copy = std::async(std::launch::async,
                               [&] { return once.claim("a", "m1", 5, TypedOnce::Clock::now() + 10s).seen; });
        EXPECT_EQ(copy.wait_for(100ms), std::future_status::timeout);
        c.settle(once);
        ASSERT_EQ(copy.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(copy.get(), c.seen);
    }
}

TEST(TypedOnce, RemembersAtMostItsBoundOldestForgottenFirst) {
    TypedOnce once(3);
    for (const char* id : {"m1", "m2", "m3"}) {
        ASSERT_EQ(once.claim("a", id, std::nullopt, soon()).seen, Seen::Fresh);
        once.typed("a", id);
    }
    // Settled again, m1 is the newest: m2 goes first.
    once.typed("a", "m1");
    ASSERT_EQ(once.claim("a", "m4", std::nullopt, soon()).seen, Seen::Fresh);
    once.typed("a", "m4");
    EXPECT_EQ(once.remembered_now(), 3u);
    EXPECT_EQ(once.claim("a", "m1", std::nullopt, soon()).seen, Seen::Typed);
    EXPECT_EQ(once.claim("a", "m2", std::nullopt, soon()).seen, Seen::Fresh);
    once.released("a", "m2");
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "n" + std::to_string(i);
        ASSERT_EQ(once.claim("b", id, std::nullopt, soon()).seen, Seen::Fresh);
        once.typed("b", id);
    }
    EXPECT_EQ(once.remembered_now(), 3u);
}

// Only the same message from the same sender is a copy: the id, which its
// sender chooses, does not make another sender's message (or the same
// sender's other words) one; what the receiving side adds to show it does
// not make a copy another message.
TEST(TypedOnce, TheKeyIsTheSendersOwnMessageNotItsIdAlone) {
    const std::string first = proto::render_msg_event("alice", {{"msg-id", "K1"}}, "echo A1");
    const struct {
        const char* what;
        std::string message;
        bool copy;
    } cases[] = {
        {"the same, with a line break", first + "\n", true},
        {"the same, shown with the receiver's notes",
         proto::render_msg_event("alice", {{"msg-id", "K1"}, {"mnemonics-json", "[]"}, {"trust-warning", "w"}},
                                 "echo A1"),
         true},
        {"another sender", proto::render_msg_event("mallory", {{"msg-id", "K1"}}, "echo A1"), false},
        {"other words", proto::render_msg_event("alice", {{"msg-id", "K1"}}, "echo M1"), false},
        {"an answer to something else",
         proto::render_msg_event("alice", {{"msg-id", "K1"}, {"reply-to", "K0"}}, "echo A1"), false},
        {"another kind", proto::render_event("reply", {{"from", "alice"}, {"msg-id", "K1"}}, "echo A1"), false},
    };
    const auto key = typed_once_key(first);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->id, "K1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto other = typed_once_key(c.message);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->id, "K1");
        EXPECT_EQ(other->key == key->key, c.copy);
    }
    // Keyed so, the record tells the two senders' messages apart.
    TypedOnce once(16);
    ASSERT_EQ(once.claim("a", key->key, std::nullopt, soon()).seen, Seen::Fresh);
    once.typed("a", key->key);
    const auto forged = typed_once_key(proto::render_msg_event("mallory", {{"msg-id", "K1"}}, "echo M1"));
    EXPECT_EQ(once.claim("a", forged->key, std::nullopt, soon()).seen, Seen::Fresh);
}

TEST(TypedOnce, TheIdIsTheMessagesOwnWithinItsBound) {
    const std::string longest(proto::limits::typed_once_id_bytes, 'x');
    const std::string too_long(proto::limits::typed_once_id_bytes + 1, 'x');
    const struct {
        std::string message;
        std::optional<std::string> id;
    } cases[] = {
        {proto::render_msg_event("road", {{"msg-id", "ab12"}}, "echo M1") + "\n", "ab12"},
        {proto::render_msg_event("road", {{"msg-id", longest}}, "echo M1"), longest},
        {proto::render_msg_event("road", {{"msg-id", too_long}}, "echo M1"), std::nullopt},
        {proto::render_msg_event("road", {{"msg-id", ""}}, "echo M1"), std::nullopt},
        {proto::render_msg_event("road", "echo M1"), std::nullopt},
        {"echo M1\n", std::nullopt},
        {"<EVENT type=\"msg\" msg-id=\"ab", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(typed_once_id(c.message), c.id) << c.message;
}

}  // namespace
}  // namespace vyn::broker
