// What the mDNS responder keeps of the link's traffic: a flood of records
// holds the table at its bound and pushes out the soonest to expire, no
// record is believed past its cap whatever TTL it claims, a goodbye takes
// back only its own record, and a host asking without pause gets an answer
// per interval at most.

#include <gtest/gtest.h>

#include <algorithm>

#include "vyn/net/discovery/mdns_cache.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {
namespace {

namespace limits = proto::limits;
using Clock = MdnsCache::Clock;
using namespace std::chrono_literals;

proto::NodePublicKey key_of(std::uint8_t n) {
    proto::Key32 seed{};
    seed[0] = n;
    seed[1] = 53;
    return proto::NodeSigningKey(seed).public_key();
}

MdnsRecord record(std::uint8_t id, std::uint32_t n, std::uint32_t ttl) {
    const auto a = sys::SocketAddr::v4(10, static_cast<std::uint8_t>(n >> 16),
                                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 4433);
    return MdnsRecord{proto::EndpointAddr{key_of(id), {a}, {}}, ttl};
}

TEST(MdnsCache, AFloodHoldsTheTableAtItsBoundAndNothingOutlivesTheCap) {
    const auto t0 = Clock::now();
    MdnsCache cache;
    // The node's own record, heard first with the longest life.
    ASSERT_TRUE(cache.learn(record(1, 0, 60), t0));
    // A short-lived record, then a flood for another id claiming a day each,
    // one record a millisecond.
    ASSERT_TRUE(cache.learn(record(3, 0, 5), t0 + 1s));
    const std::uint32_t flood = 3 * limits::mdns_cached_records;
    const auto heard = [&](std::uint32_t i) { return t0 + 2s + std::chrono::milliseconds(i); };
    for (std::uint32_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(cache.learn(record(2, i, 86'400), heard(i)));
        ASSERT_LE(cache.size(), limits::mdns_cached_records);
    }
    const auto last = heard(flood - 1);
    EXPECT_EQ(cache.size(), limits::mdns_cached_records);
    // The soonest to expire went first: the short-lived one, then the node's
    // own, then the flood's oldest.
    EXPECT_TRUE(cache.find(key_of(3), last).empty());
    EXPECT_TRUE(cache.find(key_of(1), last).empty());
    auto kept = cache.find(key_of(2), last);
    EXPECT_EQ(kept.size(), limits::mdns_cached_records);
    EXPECT_NE(std::find_if(
                  kept.begin(), kept.end(),
                  [&](const auto& a) { return proto::endpoint_addr_equal(a, record(2, flood - 1, 0).addr); }),
              kept.end());

    // A day's TTL is believed for the cap and not a moment longer.
    const auto oldest_kept = heard(flood - static_cast<std::uint32_t>(limits::mdns_cached_records));
    EXPECT_EQ(cache.find(key_of(2), oldest_kept + limits::mdns_record_ttl - 1ms).size(),
              limits::mdns_cached_records);
    EXPECT_EQ(cache.find(key_of(2), oldest_kept + limits::mdns_record_ttl).size(),
              limits::mdns_cached_records - 1);
    EXPECT_TRUE(cache.find(key_of(2), last + limits::mdns_record_ttl).empty());
    EXPECT_EQ(cache.size(), 0u);
}

TEST(MdnsCache, RenewalsAndGoodbyesTouchOnlyTheirOwnRecord) {
    const auto t0 = Clock::now();
    MdnsCache cache;
    const auto first = record(1, 1, 30), second = record(1, 2, 30);  // two endpoints of one id
    cache.learn(first, t0);
    cache.learn(second, t0);
    // Heard again with its addresses in another order: the same record, renewed.
    auto reordered = first;
    reordered.addr.addrs.insert(reordered.addr.addrs.begin(), reordered.addr.addrs.front());
    cache.learn(reordered, t0 + 20s);
    EXPECT_EQ(cache.size(), 2u);

    // A goodbye for a record nobody holds changes nothing; one for a held record takes it alone.
    EXPECT_FALSE(cache.learn(record(1, 9, 0), t0 + 21s));
    EXPECT_EQ(cache.find(key_of(1), t0 + 21s).size(), 2u);
    EXPECT_FALSE(cache.learn(MdnsRecord{second.addr, 0}, t0 + 21s));
    auto found = cache.find(key_of(1), t0 + 21s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(proto::endpoint_addr_equal(found[0], first.addr));
    // After a goodbye the record may come back.
    EXPECT_TRUE(cache.learn(second, t0 + 22s));
    EXPECT_EQ(cache.find(key_of(1), t0 + 22s).size(), 2u);

    // The renewal counts from when it was heard: the first outlives its first TTL.
    EXPECT_EQ(cache.find(key_of(1), t0 + 40s).size(), 2u);
    found = cache.find(key_of(1), t0 + 51s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(proto::endpoint_addr_equal(found[0], second.addr));
}

TEST(MdnsCache, AnswersArePacedPerIdAndForgottenIdsLeaveNoTrace) {
    const auto t0 = Clock::now();
    MdnsAnswerPacer pacer;
    const auto step = limits::mdns_answer_interval;
    const struct {
        std::uint8_t id;
        Clock::duration at;
        bool answered;
    } asks[] = {
        {1, 0ms, true},  {1, 1ms, false},  {2, 1ms, true},         {1, step - 1ms, false},
        {1, step, true}, {2, step, false}, {1, step + 1ms, false}, {2, step + 1ms, true},
    };
    for (const auto& a : asks)
        EXPECT_EQ(pacer.ready(key_of(a.id), t0 + a.at), a.answered)
            << int(a.id) << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(a.at).count();
    // A host asking every millisecond for a second gets four answers at most.
    int answers = 0;
    for (int ms = 0; ms < 1000; ++ms)
        answers += pacer.ready(key_of(3), t0 + 1s + std::chrono::milliseconds(ms));
    EXPECT_EQ(answers, 1000 / static_cast<int>(step.count()));

    for (std::uint8_t id : {1, 2, 3})
        pacer.forget(key_of(id));
    EXPECT_EQ(pacer.size(), 0u);
}

}  // namespace
}  // namespace vyn::net::discovery
