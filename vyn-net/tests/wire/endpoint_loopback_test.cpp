// A wan message between two nodes on 127.0.0.1, each with its own home and
// node key: sent with finish on a connection from endpoint_connect_net, read on
// the side that endpoint_accept_poll gave it, answered with one reply that the
// sender's wait settles on. Dialling a node id the peer cannot prove fails with
// the library's text.
// g++ 12 pairs an Asio coroutine frame's sized delete with the wrong
// allocation function when it inlines the frame here and warns; the frame's
// own operator new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>

#include "quic/quic_harness.hpp"
#include "vyn/net/wire/endpoint_async.hpp"
#include "vyn/net/wire/reply_wait.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::wire::endpoint_loopback_test {
namespace {

using namespace quic::testing;
namespace fs = std::filesystem;

// A node key in a home of its own, as a node keeps it.
proto::NodeSigningKey home_key(const fs::path& home) {
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    if (!key) throw std::runtime_error(store::node_key_error_display(key.error()));
    return *key;
}

struct Received {
    std::vector<WanMessage> messages;
    std::string peer;  // the sending node as the handshake proved it
    std::string alpn;
};

// The receiving side: one connection, one stream, every message on it, one
// reply after the first, then its own side finished; the connection is held
// until the sender closes it.
awaitable<Received> receive_one(quic::Endpoint ep) {
    Received out;
    auto conn = co_await async_endpoint_accept_poll(ep, use_awaitable);
    if (!conn) co_return out;
    out.peer = proto::public_key_hex(conn->remote_id());
    out.alpn = conn->alpn();
    auto bi = co_await quic::async_accept_bi(*conn, use_awaitable);
    if (!bi) co_return out;
    NdjsonDecoder<WanMessage> decoder;
    std::string reply;
    for (;;) {
        auto chunk = co_await quic::async_read_chunk(bi->recv, 65'536, use_awaitable);
        if (!chunk || !*chunk) break;
        for (auto& m : ndjson_decode_batch(
                 decoder,
                 std::string_view(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()))) {
            out.messages.push_back(std::move(m));
            if (out.messages.size() != 1) continue;
            reply = ndjson_encode_line(wan_reply(WanOutcome::Spooled));
            co_await quic::async_write_all(
                bi->send, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                use_awaitable);
            co_await quic::async_finish(bi->send, use_awaitable);
        }
    }
    // Dropping the connection now would close it under a reply the sender may
    // not have read yet; the sender closes once it has its answer.
    (void)co_await quic::async_closed(*conn, use_awaitable);
    co_return out;
}

// The sending side: dial, one stream, the message written and finished in one
// go, then the single-reply wait fed what the stream brings.
awaitable<std::expected<WanSendReading, std::string>> send_one(quic::Endpoint ep, quic::EndpointAddr peer,
                                                               WanMessage message) {
    auto conn = co_await async_endpoint_connect_net(ep, std::move(peer), use_awaitable);
    if (!conn) co_return std::unexpected(conn.error().text());
    auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
    if (!bi) co_return std::unexpected(bi.error().text());
    const std::string line = ndjson_encode_line(message);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (auto w = co_await quic::async_write_all(bi->send, bytes, use_awaitable); !w)
        co_return std::unexpected(w.error().text());
    if (auto f = co_await quic::async_finish(bi->send, use_awaitable); !f)
        co_return std::unexpected(f.error().text());
    ReplyWait<WanReply> wait(std::chrono::steady_clock::now());
    while (!wait.settled()) {
        auto chunk = co_await quic::async_read_chunk(bi->recv, 65'536, use_awaitable);
        const auto now = std::chrono::steady_clock::now();
        if (!chunk)
            wait.on_error(chunk.error().text(), now);
        else if (!*chunk)
            wait.on_end(now);
        else
            wait.on_data(std::string_view(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()),
                         now);
    }
    co_return wan_send_reading(*wait.result());
}

TEST(NetEndpoint, AWanMessageCrossesTwoNodesAndItsReplyComesBack) {
    test_support::TempDir dir;
    const auto key_a = home_key(dir.path / "home-a");
    const auto key_b = home_key(dir.path / "home-b");
    Runtime rt;
    Closer closer;
    auto a = bind_endpoint(rt.io, config_for(key_a, {std::string(net_protocol)}));
    auto b = bind_endpoint(rt.io, config_for(key_b, {std::string(net_protocol)}));
    closer.endpoints = {a, b};

    auto received = asio::co_spawn(asio::make_strand(rt.io), receive_one(b), asio::use_future);
    WanMessage message{"worker",
                       "cli",
                       "<EVENT type=\"msg\" from=\"cli\">hi\nthere</EVENT>",
                       proto::public_key_hex(key_a.public_key()) + ":cli:1",
                       "planner",
                       "user"};
    auto reading = rt.run(send_one(a, addr_of(b), message));
    ASSERT_TRUE(reading.has_value()) << reading.error();
    EXPECT_EQ(*reading, (WanSendReading{WanSendReading::Kind::Delivered, "spooled", ""}));

    ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
    const Received got = received.get();
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], message);
    EXPECT_EQ(got.peer, proto::public_key_hex(key_a.public_key()));
    EXPECT_EQ(got.alpn, net_protocol);
}

TEST(NetEndpoint, DiallingAnotherNodeIdFailsWithTheLibrarysText) {
    test_support::TempDir dir;
    const auto key_a = home_key(dir.path / "home-a");
    const auto key_b = home_key(dir.path / "home-b");
    const auto stranger = home_key(dir.path / "home-c");
    Runtime rt;
    Closer closer;
    auto a = bind_endpoint(rt.io, config_for(key_a, {std::string(net_protocol)}));
    auto b = bind_endpoint(rt.io, config_for(key_b, {std::string(net_protocol)}));
    closer.endpoints = {a, b};

    quic::EndpointAddr wrong{stranger.public_key(), endpoint_local_addrs(b)};
    auto reading = rt.run(send_one(a, wrong, WanMessage{"e", "cli", "b", "o", std::nullopt, std::nullopt}));
    ASSERT_FALSE(reading.has_value());
    EXPECT_TRUE(reading.error().starts_with("connect failed: ")) << reading.error();
    EXPECT_GT(reading.error().size(), std::string("connect failed: ").size());
}

}  // namespace
}  // namespace vyn::net::wire::endpoint_loopback_test
