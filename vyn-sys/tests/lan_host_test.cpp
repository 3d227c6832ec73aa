#include "vyn/sys/lan_host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vyn::sys::lan_host_test {

bool is_ipv4_text(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

TEST(LanHost, TheSearchGivesAnAddressOrTheFallback) {
    EXPECT_EQ(lan_host_fallback(std::make_error_code(std::errc::network_unreachable)), "0.0.0.0");
    // A machine without a route still gets a host text: the fallback.
    const auto host = lan_host_text();
    EXPECT_TRUE(is_ipv4_text(host)) << host;
    // Toward loopback the local end is loopback too.
    auto loopback = lan_local_address("127.0.0.1", 9);
    ASSERT_TRUE(loopback) << loopback.error().message();
    EXPECT_EQ(*loopback, "127.0.0.1");
    // A connect the system refuses (broadcast without SO_BROADCAST) and a target
    // that is no address both end in the fallback.
    EXPECT_FALSE(lan_local_address("255.255.255.255", 9));
    EXPECT_EQ(lan_host_text("255.255.255.255", 9), "0.0.0.0");
    EXPECT_EQ(lan_host_text("not-an-address", 9), "0.0.0.0");
}

}  // namespace vyn::sys::lan_host_test
