// The table node's bookkeeping of direct puts to bootstrap nodes: a put whose
// answer never comes (the library's bounded alert queue dropped it) is let go
// all the same, by its wait's end or by newer puts, and an answer that comes
// after its put was let go takes nothing, not another put.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "direct_puts.hpp"

namespace vyn::net::dht {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the puts alive, so that a leak shows as a number.
struct Counted {
    explicit Counted(int& alive_, std::string name_) : alive(alive_), name(std::move(name_)) { ++alive; }
    ~Counted() { --alive; }
    int& alive;
    std::string name;
};

TEST(DirectPuts, APutWhoseAnswerIsLostIsLetGoAndALateAnswerTakesNothing) {
    int alive = 0;
    DirectPuts<Counted> puts(8, 60s);
    const auto t0 = Clock::now();
    const auto answered = puts.keep(std::make_unique<Counted>(alive, "answered"), t0);
    const auto lost = puts.keep(std::make_unique<Counted>(alive, "lost"), t0);
    const auto later = puts.keep(std::make_unique<Counted>(alive, "later"), t0 + 30s);
    EXPECT_NE(answered, 0u);
    EXPECT_NE(answered, lost);

    auto taken = puts.take(answered);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->name, "answered");
    EXPECT_FALSE(puts.take(answered)) << "an answer took its put twice";
    taken.reset();

    puts.sweep(t0 + 59s);
    EXPECT_EQ(alive, 2) << "a put was let go before its wait ended";
    puts.sweep(t0 + 60s);
    EXPECT_EQ(alive, 1) << "the put whose answer never came is still held";
    EXPECT_FALSE(puts.take(lost)) << "a late answer found its put";
    EXPECT_EQ(puts.take(later)->name, "later");
    EXPECT_EQ(alive, 0);

    // A number is never dealt again: the lost put's late answer meets no newer put.
    const auto fresh = puts.keep(std::make_unique<Counted>(alive, "fresh"), t0 + 61s);
    EXPECT_FALSE(puts.take(lost));
    EXPECT_NE(fresh, lost);
    EXPECT_EQ(puts.size(), 1u);
}

TEST(DirectPuts, TheTableStaysWithinItsBoundWhenNoAnswerComes) {
    int alive = 0;
    const auto t0 = Clock::now();
    {
        DirectPuts<Counted> puts(16, 60s);
        std::vector<std::uint64_t> numbers;
        for (int i = 0; i < 1000; ++i)
            numbers.push_back(puts.keep(std::make_unique<Counted>(alive, std::to_string(i)), t0));
        EXPECT_EQ(puts.size(), 16u);
        EXPECT_EQ(alive, 16);
        EXPECT_FALSE(puts.take(numbers.front())) << "the oldest put outlived the bound";
        EXPECT_EQ(puts.take(numbers.back())->name, "999");
    }
    EXPECT_EQ(alive, 0) << "the table's end left puts behind";
}

}  // namespace
}  // namespace vyn::net::dht
