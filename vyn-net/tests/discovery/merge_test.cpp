// What a resolve hands to a dial: every record's addresses in turns, within
// the bound, so a flood of announced addresses cannot push out the few of the
// node's own records nor fan one dial out past the bound.
#include <gtest/gtest.h>

#include <algorithm>

#include "vyn/net/discovery/discovery.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {
namespace {

TEST(DiscoveryMerge, EveryRecordGetsItsTurnWithinTheBound) {
    const auto id = proto::signing_key_generate().public_key();
    EndpointAddr flood{id, {}, {}};
    for (int i = 0; i < 100; ++i) {
        flood.addrs.push_back(sys::SocketAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i), 1));
        flood.relays.push_back("https://flood-" + std::to_string(i) + "/");
    }
    const EndpointAddr own{id,
                           {sys::SocketAddr::v4(192, 0, 2, 7, 4433), sys::SocketAddr::v4(192, 0, 2, 8, 4433)},
                           {"https://own/"}};
    const EndpointAddr other{id, {sys::SocketAddr::v4(198, 51, 100, 1, 4433), own.addrs[0]}, {}};

    auto merged = merge_bounded(id, {flood, own, other});
    EXPECT_EQ(merged.addrs.size(), proto::limits::resolved_addrs);
    EXPECT_EQ(merged.relays.size(), proto::limits::resolved_addrs);
    for (const auto& a : {own.addrs[0], own.addrs[1], other.addrs[0]})
        EXPECT_NE(std::find(merged.addrs.begin(), merged.addrs.end(), a), merged.addrs.end()) << a.text();
    EXPECT_NE(std::find(merged.relays.begin(), merged.relays.end(), "https://own/"), merged.relays.end());
    // Canonical and without repeats: the address two records share is there once.
    EXPECT_EQ(proto::endpoint_addr_text(merged),
              proto::endpoint_addr_text(proto::endpoint_addr_canonical(merged)));
    EXPECT_EQ(std::count(merged.addrs.begin(), merged.addrs.end(), own.addrs[0]), 1);

    // Small answers are kept whole.
    auto small = merge_bounded(id, {own, other});
    EXPECT_EQ(small.addrs.size(), 3u);
    EXPECT_TRUE(merge_bounded(id, {}).addrs.empty());
}

}  // namespace
}  // namespace vyn::net::discovery
