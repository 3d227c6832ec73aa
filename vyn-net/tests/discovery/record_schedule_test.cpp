// Which records a pass of the table node puts, and in what order: those
// asked to go at once first, then those never put, then the newest due; a
// pass stops at its room in the window, and for all but those asked to go at
// once while a lookup someone waits on is waiting for the window; the
// library's own put follows one to the bootstrap nodes alone only in the room
// left to spare; and a put no bootstrap node took goes again, the wait
// doubling.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dht_table_api.h"
#include "discovery/record_schedule.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = RecordSchedule::Clock;

proto::NodeSigningKey schedule_key(int n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(n);
    seed[1] = static_cast<std::uint8_t>(n >> 8);
    seed[2] = 0x5c;
    return proto::signing_key_from_bytes(seed);
}

EndpointAddr schedule_addr(int n, int hosts = 1) {
    EndpointAddr a{schedule_key(n).public_key(), {}, {}};
    for (int h = 0; h < hosts; ++h)
        a.addrs.push_back(sys::SocketAddr::v4(198, 51, 100, static_cast<std::uint8_t>(h + 1), 4433));
    return a;
}

// The node's side of a pass: the clock, the window, and which record each
// put was of.
struct ScheduleNode {
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::int64_t unix_now = 1'700'000'000;
    TableWindow window{now};
    RecordSchedule records;
    std::map<proto::Key32, int> names;

    void publish(int n, bool at_once = false, std::int64_t current_until = 0, int hosts = 1) {
        names[proto::public_key_bytes(schedule_key(n).public_key())] = n;
        records.publish(schedule_key(n), schedule_addr(n, hosts), false, at_once, current_until, now, unix_now);
    }
    // One pass; what went to the bootstrap nodes is taken there unless
    // `taken` is false. The records put, in order.
    std::vector<int> pass(bool seeds_store = false, std::size_t queued_gets = 0, bool silent = false,
                          bool taken = true) {
        last = records.due(now, unix_now, seeds_store, silent, queued_gets, window);
        std::vector<int> out;
        for (const auto& p : last) {
            out.push_back(names.at(p.pub));
            if (taken && (p.where & VYN_DHT_PUT_SEEDS)) records.taken(p.pub, p.put_number);
        }
        return out;
    }
    std::vector<RecordSchedule::Put> last;
};

TEST(RecordSchedule, AtOnceFirstThenNeverPutThenTheNewestDue) {
    ScheduleNode node;
    for (int n : {1, 2, 3}) node.publish(n);
    node.now += RecordSchedule::record_settle;
    EXPECT_EQ(node.pass().size(), 3u);
    EXPECT_TRUE(node.pass().empty()) << "a record put is not due again at once";

    // Put before, then changed one after another (each gained an address):
    // the newest change first.
    node.now += 20s;
    node.publish(1, false, 0, 2);
    node.now += 1s;
    node.publish(3, false, 0, 2);
    node.now += 1s;
    node.publish(2, false, 0, 2);
    // Never put, one of them asked to go at once; both given after the changes.
    node.publish(4);
    node.publish(5, true);
    node.now += RecordSchedule::record_settle;
    EXPECT_EQ(node.pass(), (std::vector<int>{5, 4, 2, 3, 1}));
    for (const auto& p : node.last) EXPECT_EQ(p.where, VYN_DHT_PUT_SEEDS | VYN_DHT_PUT_TABLE);
    // Each signs the newest record of its key.
    for (const auto& p : node.last) {
        std::lock_guard lock(p.latest->mu);
        EXPECT_EQ(p.latest->addr.addrs.size(), node.names.at(p.pub) <= 3 ? 2u : 1u);
    }
}

TEST(RecordSchedule, APassStopsAtItsRoomAndTheRestKeepTheirPlace) {
    struct Case {
        bool seeds_store, at_once;
        std::size_t first;  // of 30 due at once
    };
    const auto per_window = [](double room, double cost) { return static_cast<std::size_t>(room / cost); };
    const Case cases[] = {
        {false, false, per_window(TableBudget::renewal_packets, TableBudget::put_cost)},
        {true, false, per_window(TableBudget::renewal_packets, TableBudget::seed_put_cost)},
        {false, true, per_window(TableBudget::at_once_packets, TableBudget::put_cost)},
        {true, true, per_window(TableBudget::at_once_packets, TableBudget::seed_put_cost)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seeds store " << c.seeds_store << ", at once " << c.at_once);
        ScheduleNode node;
        constexpr int records = 30;
        for (int n = 0; n < records; ++n) {
            node.publish(n, c.at_once);
            node.now += 1ms;
        }
        node.now += RecordSchedule::record_settle;
        const auto first = node.pass(c.seeds_store);
        ASSERT_EQ(first.size(), c.first);
        // The newest given go first.
        for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], records - 1 - static_cast<int>(i));
        EXPECT_TRUE(node.pass(c.seeds_store).empty()) << "past the window's room";
        // Once what they spent has left the window, the next newest.
        node.now += TableBudget::window + TableBudget::slot;
        node.pass(c.seeds_store);
        std::vector<int> puts_to_seeds;  // not the library's puts that follow the first ones
        for (const auto& p : node.last)
            if (p.where & VYN_DHT_PUT_SEEDS) puts_to_seeds.push_back(node.names.at(p.pub));
        ASSERT_EQ(puts_to_seeds.size(), std::min<std::size_t>(c.first, records - c.first));
        EXPECT_EQ(puts_to_seeds.front(), records - 1 - static_cast<int>(c.first));
    }
}

TEST(RecordSchedule, ALookupWaitingOrSilentBootstrapNodesHoldBackAllButThoseAskedToGoAtOnce) {
    struct Case {
        const char* what;
        std::size_t queued_gets;
        bool silent;
        std::vector<int> puts;
    };
    const Case cases[] = {
        {"nothing holds them", 0, false, {3, 2, 1}},
        {"a lookup waits for the window", 1, false, {3}},
        {"the bootstrap nodes are silent", 0, true, {3}},
    };
    for (const Case& c : cases) {
        ScheduleNode node;
        node.publish(1);
        node.now += RecordSchedule::record_settle;
        node.pass();
        // 1 is a renewal now, 2 never put, 3 never put and asked to go at once.
        node.now += RecordSchedule::republish_period;
        node.publish(2);
        node.publish(3, true);
        node.now += RecordSchedule::record_settle;
        EXPECT_EQ(node.pass(false, c.queued_gets, c.silent), c.puts) << c.what;
        // Held back, they keep their place for the pass after.
        EXPECT_EQ(node.pass().size(), 3 - c.puts.size()) << c.what;
    }
}

TEST(RecordSchedule, TheLibrarysPutFollowsInTheRoomToSpareAndOnlyForARecordWithoutAStep) {
    ScheduleNode node;
    node.publish(1);
    node.publish(2, false, node.unix_now + 600);  // a meet record: its step ends in ten minutes
    node.now += RecordSchedule::record_settle;
    ASSERT_EQ(node.pass(true).size(), 2u);
    for (const auto& p : node.last) EXPECT_EQ(p.where, VYN_DHT_PUT_SEEDS) << "the bootstrap nodes store it";

    node.now += RecordSchedule::table_put_after;
    node.window.spend(node.now,
                      TableBudget::table_put_room - TableBudget::table_put_cost + 1 - 2 * TableBudget::seed_put_cost);
    EXPECT_TRUE(node.pass(true).empty()) << "the window holds more than the room to spare";
    node.now += TableBudget::window + TableBudget::slot;
    EXPECT_TRUE(node.pass(true, 1).empty()) << "a lookup waits for the window";
    EXPECT_EQ(node.pass(true), std::vector<int>{1});
    EXPECT_EQ(node.last[0].where, VYN_DHT_PUT_TABLE);
    EXPECT_TRUE(node.pass(true).empty()) << "it follows once";

    // Overdue, it takes the renewals' room.
    node.now += RecordSchedule::republish_period;
    ASSERT_EQ(node.pass(true).size(), 2u);
    node.now += RecordSchedule::table_put_after + RecordSchedule::table_put_overdue;
    node.window.spend(node.now, TableBudget::renewal_packets - TableBudget::table_put_cost);
    EXPECT_EQ(node.pass(true), std::vector<int>{1});
}

TEST(RecordSchedule, APutNoBootstrapNodeTookGoesAgainWaitingTwiceAsLongEachTime) {
    struct Case {
        int misses;
        Clock::duration wait;
    };
    for (const auto& c : std::vector<Case>{{0, 1s}, {1, 2s}, {3, 8s}, {9, 512s}, {10, 600s}, {40, 600s}})
        EXPECT_EQ(RecordSchedule::untaken_wait(c.misses), c.wait) << c.misses << " misses";

    // The loop, every 100 ms, its puts never taken until the fifth.
    ScheduleNode node;
    node.publish(1);
    node.now += RecordSchedule::record_settle;
    const auto start = node.now;
    std::vector<Clock::duration> at;
    for (; node.now < start + 20s; node.now += 100ms)
        if (!node.pass(false, 0, false, at.size() == 4).empty()) at.push_back(node.now - start);
    EXPECT_EQ(at, (std::vector<Clock::duration>{0s, 1s, 3s, 7s, 15s}));

    // Taken, its misses are forgotten: the next put not taken waits a second.
    node.publish(1, false, 0, 2);
    ASSERT_EQ(node.pass(false, 0, false, false).size(), 1u);
    node.now += 900ms;
    EXPECT_TRUE(node.pass(false, 0, false, false).empty());
    node.now += 100ms;
    EXPECT_EQ(node.pass(false, 0, false, false).size(), 1u);

    // Sent to no bootstrap node that may keep it: no word will come, and its
    // renewal stands.
    node.records.unwatched(node.last[0].pub, node.last[0].put_number);
    node.now += 10s;
    EXPECT_TRUE(node.pass().empty());

    // A meet record of a step gone by is not put again for a miss.
    ScheduleNode meet;
    meet.publish(2, false, meet.unix_now + 1);
    meet.now += RecordSchedule::record_settle;
    ASSERT_EQ(meet.pass(false, 0, false, false).size(), 1u);
    meet.unix_now += 2;
    meet.now += 1s;
    EXPECT_TRUE(meet.pass(false, 0, false, false).empty());
}

}  // namespace
}  // namespace vyn::net::discovery
