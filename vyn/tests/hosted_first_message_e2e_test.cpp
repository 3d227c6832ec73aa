// The first message into a session just started, through the built binary
// and the shipped adapters: a program resting at its prompt is typed into at
// once, not after the settle window, and what it runs is the message alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "run_binary.hpp"
#include "shipped_home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::first_message {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// The window is long enough that waiting it out cannot pass for typing at once.
TEST(HostedFirstMessage, AFreshSessionAtItsPromptIsTypedIntoAtOnce) {
    struct Case {
        const char* adapter;
        const char* line;  // {} is the file it appends to
    };
    const Case cases[] = {
        {"bash", "echo first-$((1+1)) >> {}\n"},
        {"python", "open('{}', 'a').write('first-%d\\n' % 2)\n"},
    };
    test_support::ScopedEnv window{"VYN_INJECT_SETTLE_MS", "20000"};
    ShippedHome h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        const std::string id = std::string("first-") + c.adapter;
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, c.adapter));
        const auto out = h.file(id + ".out");
        const auto started = std::chrono::steady_clock::now();
        auto sent = run_vyn_with(fmt::format(fmt::runtime(c.line), out.string()), {"send", id});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr("SENT:" + id));
        EXPECT_LT(took, 10s) << h.log();
        // Nothing but the message reached the line: it ran as sent.
        ASSERT_TRUE(eventually([&] { return read_file(out) == "first-2\n"; }, 30s))
            << read_file(out) << h.log();
        EXPECT_THAT(h.log(), ::testing::Not(HasSubstr("INJECT_SETTLE_TIMEOUT:" + id)));
    }
}

}  // namespace
}  // namespace vyn::test::first_message
