// The table node's lookups: a lookup's kind (someone waits on it now or
// once, a record found lately, any other) sets the room in the window it may
// take and whether it asks again; one the window has no room for waits for
// it, counted as holding the renewals back when someone waits on it, and
// answers with nothing at its bound without counting as a miss; a key is
// answered with nothing without asking only when no one waits on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "discovery/lookup_table.hpp"
#include "vyn/net/discovery/addr_record.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = LookupTable::Clock;
using Kind = LookupTable::Kind;

proto::NodeSigningKey lookup_key(int n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(n);
    seed[1] = 0xa7;
    return proto::signing_key_from_bytes(seed);
}
proto::Key32 lookup_key_bytes(int n) { return proto::public_key_bytes(lookup_key(n).public_key()); }

const char* lookup_kind_name(Kind k) {
    switch (k) {
        case Kind::Now: return "now";
        case Kind::Once: return "once";
        case Kind::Refresh: return "refresh";
        case Kind::Idle: return "idle";
    }
    return "?";
}

// The node's side: the clocks, the window, and what each waiter was answered.
struct LookupNode {
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::int64_t unix_now = 1'700'000'000;
    TableWindow window{now};
    SeedSilence silence;
    LookupTable lookups;
    std::vector<std::pair<int, std::size_t>> answered;  // key, records found
    std::vector<EndpointAddr> last_found;

    bool resolve(int n) {
        return lookups.resolve(
            lookup_key(n).public_key(),
            [this, n](std::vector<EndpointAddr> found) {
                answered.emplace_back(n, found.size());
                last_found = std::move(found);
            },
            now, window);
    }
    LookupTable::Steps answer(LookupTable::Steps steps) {
        for (auto& [waiting, found] : steps.answers)
            for (auto& d : waiting) d(found);
        return steps;
    }
    LookupTable::Steps expire() { return answer(lookups.expire(now, window, silence)); }
    // One of the table's answers, with a record of `n` signed `age` seconds ago or none.
    LookupTable::Steps item(int n, bool authoritative, std::optional<std::int64_t> age = std::nullopt) {
        const auto key = lookup_key_bytes(n);
        AddrRecordItem record;
        if (age) {
            const auto port = static_cast<std::uint16_t>(4000 + *age);  // tells the records apart
            const EndpointAddr addr{lookup_key(n).public_key(), {sys::SocketAddr::v4(203, 0, 113, 9, port)}, {}};
            record = addr_record_sign(lookup_key(n), addr, unix_now - *age);
        }
        const vyn_dht_item it{key.data(),
                              record.seq,
                              record.value.data(),
                              record.value.size(),
                              record.sig.data(),
                              record.salt.data(),
                              record.salt.size(),
                              age ? 1 : 0,
                              authoritative ? 1 : 0};
        return answer(lookups.on_item(it, now, unix_now, window, silence));
    }
    // Makes the next lookup of `n` one of `kind`.
    void make(int n, Kind kind) {
        switch (kind) {
            case Kind::Now: lookups.want(lookup_key_bytes(n), now, true); break;
            case Kind::Once: lookups.want(lookup_key_bytes(n), now, false); break;
            case Kind::Refresh: {
                // Found a moment ago, on a window of its own.
                TableWindow before{now};
                std::swap(before, window);
                resolve(n);
                item(n, true, 0);
                std::swap(before, window);
                answered.clear();
                break;
            }
            case Kind::Idle: break;
        }
    }
};

bool lookup_asks(const LookupTable::Steps& steps, int n) {
    return std::find(steps.ask.begin(), steps.ask.end(), lookup_key_bytes(n)) != steps.ask.end();
}

TEST(LookupTable, AKindSetsTheRoomALookupTakesAndWhetherItAsksAgain) {
    struct Room {
        double spent;
        Kind kind;
        bool starts;
    };
    const double idle = LookupPace::idle_packets, window = TableBudget::window_packets,
                 at_once = TableBudget::at_once_packets, get = TableBudget::get_cost;
    const Room rooms[] = {
        {idle - get, Kind::Idle, true},        {idle, Kind::Idle, false},
        {window - get, Kind::Refresh, true},   {window, Kind::Refresh, false},
        {at_once - get, Kind::Once, true},     {at_once, Kind::Once, false},
        {at_once - get, Kind::Now, true},      {at_once, Kind::Now, false},
        {window, Kind::Now, true},             {idle, Kind::Refresh, true},
    };
    for (const Room& r : rooms) {
        LookupNode node;
        node.make(1, r.kind);
        node.window.spend(node.now, r.spent);
        EXPECT_EQ(node.resolve(1), r.starts) << lookup_kind_name(r.kind) << " at " << r.spent;
        // One the window has no room for waits for it; one not idle holds
        // the renewals back meanwhile.
        const bool holds = !r.starts && r.kind != Kind::Idle;
        EXPECT_EQ(node.lookups.queued(), holds ? 1u : 0u) << lookup_kind_name(r.kind) << " at " << r.spent;
    }

    // Nothing found a second on: only a lookup someone waits on to ask again,
    // and a refresh, ask again.
    struct Again {
        Kind kind;
        bool asks;
    };
    for (const Again& a : {Again{Kind::Now, true}, Again{Kind::Refresh, true}, Again{Kind::Once, false},
                           Again{Kind::Idle, false}}) {
        LookupNode node;
        node.make(1, a.kind);
        ASSERT_TRUE(node.resolve(1));
        node.item(1, false);  // an answer without a record, not the last
        node.now += LookupTable::lookup_reask - 1ms;
        EXPECT_FALSE(lookup_asks(node.expire(), 1)) << lookup_kind_name(a.kind);
        node.now += 1ms;
        EXPECT_EQ(lookup_asks(node.expire(), 1), a.asks) << lookup_kind_name(a.kind);
        EXPECT_FALSE(lookup_asks(node.expire(), 1)) << lookup_kind_name(a.kind) << ": asked again twice";
    }
}

TEST(LookupTable, ALookupWithoutRoomWaitsForItAndAtItsBoundAnswersWithNothingAndNoMiss) {
    LookupNode node;
    const auto t0 = node.now;
    node.window.spend(t0, TableBudget::at_once_packets);
    node.make(1, Kind::Now);
    EXPECT_FALSE(node.resolve(1));
    EXPECT_FALSE(node.resolve(2));  // idle
    EXPECT_EQ(node.lookups.queued(), 1u);
    // Having asked nothing, it takes no answer; a second waiter joins it.
    EXPECT_TRUE(node.item(1, true, 0).answers.empty());
    node.now += 1s;
    EXPECT_FALSE(node.resolve(1));
    EXPECT_TRUE(node.expire().ask.empty());

    // Room again: the one someone waits on asks; the idle one waits for a
    // nearly empty window.
    node.now = t0 + TableBudget::window + TableBudget::slot;
    node.window.spend(node.now, LookupPace::idle_packets);
    const auto steps = node.expire();
    EXPECT_EQ(steps.ask, std::vector<proto::Key32>{lookup_key_bytes(1)});
    EXPECT_EQ(node.lookups.queued(), 0u);
    node.item(1, true, 0);
    EXPECT_EQ(node.answered, (std::vector<std::pair<int, std::size_t>>{{1, 1}, {1, 1}}));

    // The idle one is answered with nothing at its bound, not counted as a
    // miss (it asked nothing), and pings no one.
    node.answered.clear();
    node.now = t0 + TableBudget::window + LookupTable::lookup_bound - 1ms;
    EXPECT_TRUE(node.expire().answers.empty());
    node.now += 1ms;
    const auto ended = node.expire();
    EXPECT_FALSE(ended.ping);
    EXPECT_EQ(node.answered, (std::vector<std::pair<int, std::size_t>>{{2, 0}}));
    EXPECT_FALSE(node.lookups.held(lookup_key_bytes(2), node.now, false));

    // One that asked and heard nothing by its bound is a miss, and pings
    // the bootstrap nodes to tell whether they answer us at all.
    node.now += TableBudget::window + TableBudget::slot;
    ASSERT_TRUE(node.resolve(2));
    node.now += LookupTable::lookup_bound;
    EXPECT_TRUE(node.expire().ping);
    EXPECT_TRUE(node.lookups.held(lookup_key_bytes(2), node.now, false));

    // Someone comes to wait on an idle lookup waiting for the window: it
    // holds the renewals back, and takes the room of one someone waits on.
    node.now += TableBudget::window + TableBudget::slot;
    node.window.spend(node.now, LookupPace::idle_packets);
    EXPECT_FALSE(node.resolve(3));
    EXPECT_EQ(node.lookups.queued(), 0u);
    node.make(3, Kind::Now);
    EXPECT_FALSE(node.resolve(3));
    EXPECT_EQ(node.lookups.queued(), 1u);
    EXPECT_TRUE(lookup_asks(node.expire(), 3));
    EXPECT_EQ(node.lookups.queued(), 0u);
}

TEST(LookupTable, AKeyIsAnsweredWithNothingWithoutAskingOnlyWhenNoOneWaitsOnIt) {
    struct Case {
        const char* what;
        bool missed, silent;
        std::optional<Kind> wanted;  // Now or Once
        bool held;
    };
    const Case cases[] = {
        {"never looked up", false, false, {}, false},
        {"found nothing lately", true, false, {}, true},
        {"found nothing lately, wanted now", true, false, Kind::Now, false},
        {"found nothing lately, wanted once", true, false, Kind::Once, true},
        {"bootstrap nodes silent", false, true, {}, true},
        {"bootstrap nodes silent, wanted now", false, true, Kind::Now, false},
        {"bootstrap nodes silent, wanted once", false, true, Kind::Once, false},
    };
    for (const Case& c : cases) {
        LookupNode node;
        if (c.missed) {
            ASSERT_TRUE(node.resolve(1));
            node.item(1, true);
            node.now += 1s;
        }
        if (c.wanted) node.make(1, *c.wanted);
        EXPECT_EQ(node.lookups.held(lookup_key_bytes(1), node.now, c.silent), c.held) << c.what;
    }
    // A lookup in flight is joined, not held.
    LookupNode node;
    ASSERT_TRUE(node.resolve(1));
    EXPECT_FALSE(node.lookups.held(lookup_key_bytes(1), node.now, true));
}

TEST(LookupTable, AFoundRecordIsAnsweredAfterTheGatherWithTheNewest) {
    LookupNode node;
    ASSERT_TRUE(node.resolve(1));
    node.now += 200ms;
    node.item(1, false, 5);
    node.item(1, false, 9);  // older than the one held: not taken
    node.now += LookupTable::lookup_gather - 1ms;
    EXPECT_TRUE(node.expire().answers.empty());
    node.now += 1ms;
    const auto steps = node.expire();
    EXPECT_FALSE(steps.ping);
    ASSERT_EQ(node.answered, (std::vector<std::pair<int, std::size_t>>{{1, 1}}));
    ASSERT_EQ(node.last_found[0].addrs.size(), 1u);
    EXPECT_EQ(node.last_found[0].addrs[0], sys::SocketAddr::v4(203, 0, 113, 9, 4005));

    // Found, it is a refresh for a while: it takes more than the idle room,
    // and then no longer.
    node.window.spend(node.now, LookupPace::idle_packets);
    EXPECT_TRUE(node.resolve(1));
    node.item(1, true);  // found nothing this time
    node.now += LookupTable::refresh_recent;
    node.window.spend(node.now, LookupPace::idle_packets);
    EXPECT_FALSE(node.resolve(1)) << "a lookup of a record not found lately goes at the idle pace";
}

}  // namespace
}  // namespace vyn::net::discovery
