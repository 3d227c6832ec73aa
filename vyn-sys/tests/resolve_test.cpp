// Host-and-port texts: what resolves, in which form, and which texts are
// refused before the resolver sees them (an empty host would resolve to this
// machine). Only names this machine answers itself are looked up.
#include "vyn/sys/resolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vyn::sys {
namespace {

TEST(Resolve, AddressesAndLocalNames) {
    struct Case {
        const char* text;
        const char* expect;
    };
    const Case cases[] = {
        {"127.0.0.1:123", "127.0.0.1:123"},     {"[::1]:5", "[::1]:5"},         {"::1:5", "[::1]:5"},
        {"localhost:65535", "127.0.0.1:65535"}, {"127.0.0.2:0", "127.0.0.2:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = resolve_host_port(c.text);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> texts;
        for (const auto& a : *r)
            texts.push_back(a.text());
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.expect), texts.end());
        // One entry per address, whatever socket types the resolver knows.
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
    }
}

TEST(Resolve, RefusesTextsWithoutAHostOrAPort) {
    for (const char* text : {"", ":123", "127.0.0.1", "localhost", "127.0.0.1:", "127.0.0.1:65536",
                             "127.0.0.1:+1", "127.0.0.1:12a", "127.0.0.1:123456", "[]:123"}) {
        SCOPED_TRACE(text);
        auto r = resolve_host_port(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::invalid_argument);
    }
    const std::string with_nul("local\0host:1", 12);
    EXPECT_EQ(resolve_host_port(with_nul).error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace vyn::sys
