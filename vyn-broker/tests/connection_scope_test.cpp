// What a broker connection holds is undone once, at its end: a bound stream
// its opener already retired for good is no longer among it.
#include <gtest/gtest.h>

#include "vyn/broker/connection_scope.hpp"

namespace vyn::broker {
namespace {

TEST(ConnectionScopes, ABoundStreamRetiredForGoodIsNotEndedAgainWithItsConnection) {
    ConnectionScopes scopes;
    for (const std::uint64_t stream : {1, 3, 5, 3}) scopes.bind_stream(7, stream);
    scopes.bind_stream(8, 3);
    scopes.unbind_stream(7, 3);
    scopes.unbind_stream(7, 9);  // never bound
    scopes.unbind_stream(9, 1);  // no such connection: nothing is made for it
    auto seven = scopes.take(7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->bound_streams, (std::vector<std::uint64_t>{1, 5}));
    // Another connection's binding of the same stream is its own.
    auto eight = scopes.take(8);
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->bound_streams, (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(scopes.take(9));
    EXPECT_FALSE(scopes.take(7));
}

}  // namespace
}  // namespace vyn::broker
