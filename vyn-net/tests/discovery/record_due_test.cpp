// When a changed record goes into the table again: one that gained an address
// goes at once, one that only lost one waits a moment for it to come back, so
// a relay's restart (its allocation lost, a new one half a second later) costs
// each record one put rather than two; a shared record that only lost one
// waits for its renewal, since its put would store nothing new.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "discovery/record_due.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

proto::EndpointAddr addr(std::vector<int> hosts, std::vector<std::string> relays) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    proto::EndpointAddr a{proto::signing_key_from_bytes(seed).public_key(), {}, {}};
    for (int h : hosts)
        a.addrs.push_back(*sys::parse_socket_addr(fmt::format("198.18.7.{}:4433", h)));
    a.relays = std::move(relays);
    return a;
}

const std::string relay_old = "turn:198.18.0.1:3478?peer=198.18.0.1:50001";
const std::string relay_new = "turn:198.18.0.1:3478?peer=198.18.0.1:50777";

TEST(RecordDue, OnlyARecordThatLostAnAddressWaitsForItToComeBack) {
    const auto t0 = Clock::now();
    const auto later = t0 + 10min;
    struct Case {
        const char* what;
        proto::EndpointAddr before, after;
        Clock::duration wait;
    };
    const Case cases[] = {
        {"relay lost", addr({1}, {relay_old}), addr({1}, {}), loss_hold},
        {"one of two addresses lost", addr({1, 2}, {relay_old}), addr({1}, {relay_old}), loss_hold},
        {"relay back with a new allocation", addr({1}, {}), addr({1}, {relay_new}), 0ms},
        {"moved to a new address", addr({1}, {relay_old}), addr({2}, {relay_old}), 0ms},
        {"relay moved", addr({1}, {relay_old}), addr({1}, {relay_new}), 0ms},
        {"address added", addr({1}, {}), addr({1, 2}, {}), 0ms},
        {"the same again", addr({1}, {relay_old}), addr({1}, {relay_old}), 0ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(changed_record_due(later, t0, c.before, c.after, false), t0 + c.wait) << c.what;
        // A record already due sooner keeps its place.
        EXPECT_EQ(changed_record_due(t0 + 1ms, t0, c.before, c.after, false),
                  t0 + std::min<Clock::duration>(c.wait, 1ms))
            << c.what;
        // A shared record's loss waits for its renewal; a gain goes as the
        // record of one endpoint does.
        const bool lost = c.wait == loss_hold;
        EXPECT_EQ(changed_record_due(later, t0, c.before, c.after, true), lost ? later : t0 + c.wait) << c.what;
        // A record of a step gone by is put for no change.
        EXPECT_EQ(changed_record_due(later, t0, c.before, c.after, true, true), later) << c.what;
    }
}

// The table node's loop as it runs: every 100 ms it puts what is due, and a
// record put is due again ten minutes on.
struct Loop {
    explicit Loop(proto::EndpointAddr first) : latest(std::move(first)) {}
    Clock::time_point now = Clock::now();
    Clock::time_point due = now + 10min;
    proto::EndpointAddr latest;
    bool shared = false;
    std::vector<proto::EndpointAddr> puts;
    void change(proto::EndpointAddr to) {
        due = changed_record_due(due, now, latest, to, shared);
        latest = std::move(to);
    }
    void run(Clock::duration span) {
        for (const auto end = now + span; now < end; now += 100ms)
            if (due <= now) {
                puts.push_back(latest);
                due = now + 10min;
            }
    }
};

TEST(RecordDue, ARelaysRestartCostsOnePutWithTheNewAllocationAndALastingLossIsPutSoonUnlessShared) {
    Loop restart(addr({1}, {relay_old}));
    restart.change(addr({1}, {}));
    restart.run(500ms);
    restart.change(addr({1}, {relay_new}));
    restart.run(10s);
    ASSERT_EQ(restart.puts.size(), 1u);
    EXPECT_EQ(restart.puts[0], addr({1}, {relay_new}));

    Loop lasting(addr({1}, {relay_old}));
    lasting.change(addr({1}, {}));
    lasting.run(loss_hold + 100ms);
    ASSERT_EQ(lasting.puts.size(), 1u);
    EXPECT_EQ(lasting.puts[0], addr({1}, {}));

    // A meet record through a relay's whole outage: one put, with the new
    // allocation, however long the relay was away.
    Loop meet(addr({1}, {relay_old}));
    meet.shared = true;
    meet.change(addr({1}, {}));
    meet.run(30s);
    meet.change(addr({1}, {relay_new}));
    meet.run(1s);
    ASSERT_EQ(meet.puts.size(), 1u);
    EXPECT_EQ(meet.puts[0], addr({1}, {relay_new}));
}

}  // namespace
}  // namespace vyn::net::discovery
