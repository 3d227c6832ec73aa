// The failed-address memory: the 600 s window at its edge, replacement,
// forgetting by address and by peer, and the one key two spellings of one
// address record share.
#include "vyn/net/seedproof/failed_addrs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vyn::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kNodeA = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";

// Each record built here carries the same id, so two of them differ only in the address string,
// and a lookup that misses does so because of the address.
Json addr(std::string ip) {
    return Json{{"id", kNodeA}, {"addrs", Json::array({Json{{"Ip", std::move(ip)}}})}};
}

TEST(FailedAddrs, AFailureIsRecentFor600Seconds) {
    FailedAddrMap map;
    // Time is passed in by hand, so the window's edge is hit exactly and no test has to sleep.
    const auto t0 = FailedAddrClock::time_point{} + 10'000s;
    failed_addr_record(map, "peer-a", addr("192.0.2.7:4433"), t0);
    EXPECT_TRUE(failed_addr_is_recent(map, addr("192.0.2.7:4433"), t0));
    EXPECT_TRUE(failed_addr_is_recent(map, addr("192.0.2.7:4433"), t0 + 599s));
    // The window is half-open: an age of 599 s still counts, 600 s does not.
    EXPECT_FALSE(failed_addr_is_recent(map, addr("192.0.2.7:4433"), t0 + 600s));
    EXPECT_EQ(map.entries.size(), 1u) << "an expired entry waits for the next record";
    EXPECT_FALSE(failed_addr_is_recent(map, addr("192.0.2.8:4433"), t0));

    // The next record drops what expired and keeps what did not.
    failed_addr_record(map, "peer-b", addr("192.0.2.9:1"), t0 + 300s);
    // At this instant peer-a's entry is 600 s old and goes, while peer-b's is 300 s old and stays;
    // with peer-c that makes two.
    failed_addr_record(map, "peer-c", addr("192.0.2.10:1"), t0 + 600s);
    EXPECT_EQ(map.entries.size(), 2u);
    // Recorded at 300 s and asked at 899 s, the entry is 599 s old.
    EXPECT_TRUE(failed_addr_is_recent(map, addr("192.0.2.9:1"), t0 + 899s));
}

TEST(FailedAddrs, RecordingAgainReplacesPeerAndInstant) {
    FailedAddrMap map;
    const auto t0 = FailedAddrClock::time_point{} + 10'000s;
    failed_addr_record(map, "peer-a", addr("192.0.2.7:4433"), t0);
    failed_addr_record(map, "peer-b", addr("192.0.2.7:4433"), t0 + 500s);
    ASSERT_EQ(map.entries.size(), 1u);
    EXPECT_EQ(map.entries.begin()->second.peer, "peer-b");
    // Counted from the second record the age is 500 s; counted from the first it would be 1000 s
    // and fail.
    EXPECT_TRUE(failed_addr_is_recent(map, addr("192.0.2.7:4433"), t0 + 1000s));

    // The entry is 9500 s old here, far past the window, yet it must stay: a record without an
    // address does not even purge.
    failed_addr_record(map, "peer-c", std::nullopt, t0 + 10'000s);
    EXPECT_EQ(map.entries.size(), 1u) << "no address, no change, nothing expired";
}

TEST(FailedAddrs, ForgettingByAddressAndByPeer) {
    FailedAddrMap map;
    const auto t0 = FailedAddrClock::time_point{} + 10'000s;
    failed_addr_record(map, "peer-a", addr("192.0.2.1:1"), t0);
    failed_addr_record(map, "peer-a", addr("192.0.2.2:1"), t0);
    failed_addr_record(map, "peer-b", addr("192.0.2.3:1"), t0);
    failed_addr_forget(map, addr("192.0.2.3:1"));
    EXPECT_FALSE(failed_addr_is_recent(map, addr("192.0.2.3:1"), t0));
    // One call must remove both of peer-a's addresses; the empty map also shows that forgetting by
    // address erased peer-b's entry.
    failed_addr_forget_peer(map, "peer-a");
    EXPECT_TRUE(map.entries.empty());
}

TEST(FailedAddrs, OneAddressHasOneKeyHoweverItIsSpelt) {
    FailedAddrMap map;
    const auto t0 = FailedAddrClock::time_point{} + 10'000s;
    // ordered_json keeps insertion order, so putting addrs before id really gives a different text
    // from the record below.
    Json two = Json{{"addrs", Json::array({Json{{"Ip", "192.0.2.9:1"}}, Json{{"Ip", "192.0.2.7:1"}}})},
                    {"id", kNodeA}};
    Json same = Json{{"id", kNodeA},
                     {"addrs", Json::array({Json{{"Ip", "192.0.2.7:1"}}, Json{{"Ip", "192.0.2.9:1"}},
                                            Json{{"Ip", "192.0.2.7:1"}}})}};
    failed_addr_record(map, "peer-a", two, t0);
    EXPECT_TRUE(failed_addr_is_recent(map, same, t0));
    // Something that is no address record is keyed by its own text.
    failed_addr_record(map, "peer-b", Json{{"id", "not-a-key"}}, t0);
    EXPECT_TRUE(failed_addr_is_recent(map, Json{{"id", "not-a-key"}}, t0));
}

}  // namespace
}  // namespace vyn::net
