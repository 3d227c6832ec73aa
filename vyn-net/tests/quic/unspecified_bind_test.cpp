// Endpoints on unspecified addresses (0.0.0.0, [::]) talk from the address
// their peer knows: a dial to 127.0.0.2 is answered from 127.0.0.2, though
// routing alone would answer from 127.0.0.1 and the dialler would not take
// it; a dial from such a socket names the source address routing gives.

#include <gtest/gtest.h>

#include "quic_harness.hpp"
#include "vyn/sys/udp_datagram.hpp"

namespace vyn::net::quic {
namespace {

using namespace testing;

Endpoint bind_on(Runtime& rt, const char* local) {
    auto c = config_for(proto::signing_key_generate());
    c.local_addrs = {*sys::parse_socket_addr(local)};
    return bind_endpoint(rt.io, std::move(c));
}

TEST(QuicUnspecifiedBind, EachSideSpeaksFromTheAddressThePeerKnows) {
    struct Case {
        const char *server, *client, *dialled;
    };
    std::vector<Case> cases = {
        {"0.0.0.0:0", "127.0.0.1:0", "127.0.0.2"},  // the answer must leave from 127.0.0.2
        {"127.0.0.2:0", "0.0.0.0:0", "127.0.0.2"},  // the dialler's path names 127.0.0.1, where answers come
        {"0.0.0.0:0", "0.0.0.0:0", "127.0.0.3"},
    };
    if (sys::udp_bind(*sys::parse_socket_addr("[::1]:0"))) cases.push_back({"[::]:0", "[::]:0", "[::1]"});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.server << " <- " << c.client << " via " << c.dialled);
        Runtime rt;
        Closer closer;
        auto server = bind_on(rt, c.server);
        auto client = bind_on(rt, c.client);
        closer.endpoints = {server, client};
        rt.spawn(echo_server(server));
        auto to = *sys::parse_socket_addr(std::string(c.dialled) + ":" +
                                          std::to_string(*endpoint_bound_port(server)));
        auto echoed = rt.run(
            [](Endpoint ep, EndpointAddr peer) -> awaitable<std::expected<Bytes, std::string>> {
                auto conn = co_await endpoint_connect(ep, peer, net_alpn, use_awaitable);
                if (!conn) co_return std::unexpected(conn.error().text());
                auto r = co_await echo_round(*conn, bytes_of("from where you think"));
                conn->close(0, "done");
                co_return r;
            }(client, EndpointAddr{endpoint_public_key(server), {to}, {}}),
            20s);
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(*echoed, bytes_of("from where you think"));
    }
}

}  // namespace
}  // namespace vyn::net::quic
