// Record writes posted from a thread that may not wait on them: they run off
// that thread in the order posted, a settle waits for them, and one endpoint's
// stuck write keeps no other endpoint's settle waiting.
#include "vyn/broker/session/record_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::broker {
namespace {

using namespace std::chrono_literals;

TEST(RecordWriter, WritesRunOffThePosterInOrderAndASettleWaitsForThem) {
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    const auto poster = std::this_thread::get_id();
    bool off_poster = true;
    record_write_post("ordered", [&, opened] {
        opened.wait();  // held, as by another process's lock on the record
        std::lock_guard lock(mu);
        off_poster = off_poster && std::this_thread::get_id() != poster && record_write_running_here();
        order.push_back(1);
    });
    for (int i = 2; i <= 4; ++i)
        record_write_post("ordered", [&, i] {
            std::lock_guard lock(mu);
            order.push_back(i);
        });
    // The post returned with its write still held.
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    auto settled = std::async(std::launch::async, [] { record_write_settle("ordered"); });
    EXPECT_EQ(settled.wait_for(100ms), std::future_status::timeout);
    gate.set_value();
    ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(off_poster);
}

TEST(RecordWriter, OneEndpointsStuckWriteHoldsNoOtherSettle) {
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    record_write_post("stuck", [opened] { opened.wait(); });
    bool written = false;
    record_write_post("free", [&] { written = true; });
    auto settled = std::async(std::launch::async, [] { record_write_settle("free"); });
    EXPECT_EQ(settled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(written);
    gate.set_value();
    record_write_settle("stuck");
    // Nothing posted: a settle returns at once.
    record_write_settle("never");
}

}  // namespace
}  // namespace vyn::broker
