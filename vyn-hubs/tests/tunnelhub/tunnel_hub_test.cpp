// The tunnel hub served on a scratch socket: over a real network host's
// loopback streams for the byte paths, and over a scripted stand-in where a
// failure or a bound must be shown.
#include "vyn/hubs/tunnelhub/tunnel_hub.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vyn/net/host/net_host.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::hubs::tunnel_hub_test {

using namespace std::chrono_literals;

// A real network host seen through the hub's interface.
class HostTunnelNet : public TunnelNet {
  public:
    explicit HostTunnelNet(std::shared_ptr<net::host::NetHost> host) : host_(std::move(host)) {}
    std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> pair_open() override {
        auto pair = host_->tunnel_pair();
        if (!pair) return std::unexpected(pair.error());
        return std::pair{pair->outbound, pair->inbound};
    }
    void set_buffer_bound(std::uint64_t id, std::size_t chunks) override { host_->stream_set_bound(id, chunks); }
    std::expected<void, std::string> send(std::uint64_t id, std::string_view bytes, bool finish) override {
        return host_->stream_send(id, bytes, finish);
    }
    std::optional<std::pair<std::string, bool>> drain(std::uint64_t id, std::size_t max_bytes) override {
        return host_->stream_drain(id, max_bytes);
    }

  private:
    std::shared_ptr<net::host::NetHost> host_;
};

// A stand-in: records sends, answers drains with what it is told.
class ScriptedNet : public TunnelNet {
  public:
    std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> pair_open() override {
        if (!pair_error.empty()) return std::unexpected(pair_error);
        next += 2;
        return std::pair{next - 1, next};
    }
    void set_buffer_bound(std::uint64_t id, std::size_t chunks) override { bounds.emplace_back(id, chunks); }
    std::expected<void, std::string> send(std::uint64_t id, std::string_view bytes, bool) override {
        std::lock_guard lock(mu);
        sends.emplace_back(std::to_string(id) + ":" + std::string(bytes));
        return {};
    }
    std::optional<std::pair<std::string, bool>> drain(std::uint64_t, std::size_t max_bytes) override {
        asked_max = max_bytes;
        return std::pair{std::string(std::min(held, max_bytes), 'z'), false};
    }
    std::string pair_error;
    std::uint64_t next = 100;
    std::vector<std::pair<std::uint64_t, std::size_t>> bounds;
    std::mutex mu;
    std::vector<std::string> sends;
    std::size_t held = 0;
    std::size_t asked_max = 0;
};

class TunnelHubServed : public ::testing::Test {
  protected:
    void serve(TunnelNetSource net) {
        socket = (dir / "tunnel.sock").string();
        auto made = wire::transport_listen(socket);
        ASSERT_TRUE(made.has_value());
        listener.emplace(std::move(*made));
        server = std::thread([this, net] { (void)tunnel_hub_accept_loop(*listener, hub, net); });
    }
    ~TunnelHubServed() override {
        if (listener) listener->shutdown();
        if (server.joinable()) server.join();
    }
    wire::Stream raw() {
        auto conn = wire::transport_connect(socket);
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE(wire::send_hello(*conn, wire::Role::Brain).has_value());
        return std::move(*conn);
    }
    static void send(const wire::Stream& conn, std::string kind, proto::Json payload) {
        ASSERT_TRUE(wire::write_frame(conn, wire::envelope_new(std::move(kind), std::move(payload))).has_value());
    }
    static std::optional<wire::Envelope> reply(const wire::Stream& conn) {
        auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
        if (!frame) return std::nullopt;
        return std::move(*frame);
    }
    // Drains `id` until `want` bytes (and, when asked, the end) have come.
    std::pair<std::string, bool> recv_until(std::uint64_t id, std::size_t want, bool until_finished) {
        std::string got;
        bool finished = false;
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until) {
            auto r = tunnel_recv(socket, id);
            EXPECT_TRUE(r.has_value());
            if (!r) break;
            got += r->bytes;
            finished = r->finished;
            if (got.size() >= want && (!until_finished || finished)) break;
            std::this_thread::sleep_for(10ms);
        }
        return {got, finished};
    }

    testing::ScratchDir dir;
    std::string socket;
    std::shared_ptr<TunnelHub> hub = tunnel_hub_new();
    std::optional<wire::Listener> listener;
    std::thread server;
};

std::shared_ptr<net::host::NetHost> loopback_host() {
    net::host::NetHostConfig config{.relay_choice = net::quic::RelayChoice::disabled(),
                                    .secret_key = proto::signing_key_generate(),
                                    .seed_proof = {},
                                    .bind_mode = net::quic::BindMode::loopback(),
                                    .no_local_discovery = true,
                                    .plugins = {},
                                    .settings = {}};
    auto host = net::host::net_host_start(std::move(config));
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    return host ? *host : nullptr;
}

TEST_F(TunnelHubServed, BytesCrossBothWaysInOrderAndTheEndArrivesAfterThem) {
    auto host = loopback_host();
    ASSERT_TRUE(host);
    auto net = std::make_shared<HostTunnelNet>(host);
    serve([net] { return net; });

    auto first = tunnel_ensure(socket, "bob", "s1", "t1");
    ASSERT_TRUE(first) << first.error();
    auto pair = tunnel_ensure(socket, "bob", "s1", "t2");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_NE(*first, *pair);
    EXPECT_EQ(tunnel_resolve(socket, "bob", "s1", TunnelEnd::Owner, "t1").value(), std::nullopt);
    const auto owner = tunnel_resolve(socket, "bob", "s1", TunnelEnd::Owner, "t2").value();
    const auto shell = tunnel_resolve(socket, "bob", "s1", TunnelEnd::Shell, "t2").value();
    ASSERT_EQ(owner, pair->first);
    ASSERT_EQ(shell, pair->second);

    EXPECT_EQ(tunnel_recv(socket, *shell).value().bytes, "");
    ASSERT_TRUE(tunnel_send(socket, *owner, "abc", false));
    ASSERT_TRUE(tunnel_send(socket, *owner, std::string("\0\xff", 2), false));
    EXPECT_EQ(recv_until(*shell, 5, false), (std::pair<std::string, bool>{std::string("abc\0\xff", 5), false}));

    ASSERT_TRUE(tunnel_send(socket, *shell, "back", false));
    ASSERT_TRUE(tunnel_send(socket, *shell, "-end", true));
    EXPECT_EQ(recv_until(*owner, 8, true), (std::pair<std::string, bool>{"back-end", true}));
    auto after = tunnel_recv(socket, *owner);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes, "");
    EXPECT_TRUE(after->finished);

    // A cleared tunnel resolves no more; clearing it again is no error.
    ASSERT_TRUE(tunnel_clear(socket, "bob", "s1"));
    ASSERT_TRUE(tunnel_clear(socket, "bob", "s1"));
    std::optional<std::uint64_t> gone = 1;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (gone && std::chrono::steady_clock::now() < until)
        gone = tunnel_resolve(socket, "bob", "s1", TunnelEnd::Shell, "t2").value();
    EXPECT_EQ(gone, std::nullopt);
}

TEST_F(TunnelHubServed, WithoutANetworkHostEnsureSaysSoAndRecvAnswersNothing) {
    serve([] { return std::shared_ptr<TunnelNet>(); });
    auto ensured = tunnel_ensure(socket, "bob", "s1", "t");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "net disabled");
    EXPECT_EQ(tunnel_resolve(socket, "bob", "s1", TunnelEnd::Owner, "t").value(), std::nullopt);
    auto got = tunnel_recv(socket, 42);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "");
    EXPECT_FALSE(got->finished);
    EXPECT_TRUE(tunnel_send(socket, 42, "lost", true));
}

TEST_F(TunnelHubServed, TheHostsPairErrorComesBackUnchangedAndNothingIsRegistered) {
    auto net = std::make_shared<ScriptedNet>();
    net->pair_error = "loopback peer row not registered";
    serve([net] { return net; });
    auto ensured = tunnel_ensure(socket, "bob", "s1", "t");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "loopback peer row not registered");
    EXPECT_TRUE(hub->entries.empty());

    net->pair_error.clear();
    ASSERT_TRUE(tunnel_ensure(socket, "bob", "s1", "t"));
    EXPECT_EQ(net->bounds, (std::vector<std::pair<std::uint64_t, std::size_t>>{{101, 256}, {102, 256}}));
}

TEST_F(TunnelHubServed, UnknownKindsAreSkippedAndInvalidRequestsEndOnlyTheirConnection) {
    auto net = std::make_shared<ScriptedNet>();
    serve([net] { return net; });
    ASSERT_TRUE(tunnel_ensure(socket, "bob", "s1", "t"));

    auto conn = raw();
    send(conn, "tunnel_peek", {{"stream_id", 1}});
    send(conn, "tunnel_resolve", proto::Json::array({"bob", "s1", "Shell", "t"}));
    auto answered = reply(conn);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->payload, proto::Json({{"stream_id", 102}}));
    send(conn, "tunnel_send", {{"stream_id", 102}, {"data_b64", "YQ=="}});  // finish absent: false
    send(conn, "tunnel_recv", {{"stream_id", 7}});
    ASSERT_TRUE(reply(conn));

    struct Case {
        std::string kind;
        proto::Json payload;
    };
    const std::vector<Case> invalid{
        {"tunnel_send", {{"stream_id", 102}, {"data_b64", "not base64!"}}},
        {"tunnel_resolve", {{"owner", "bob"}, {"shell_id", "s1"}, {"end", "owner"}, {"token", "t"}}},
        {"tunnel_recv", {{"stream_id", -1}}},
        {"tunnel_ensure", proto::Json::array({"bob", "s1"})},
    };
    for (const auto& c : invalid) {
        auto bad = raw();
        send(bad, c.kind, c.payload);
        // The hub may have ended the connection before this frame is written,
        // so only the missing reply shows the end, not whether the write landed.
        (void)wire::write_frame(bad, wire::envelope_new("tunnel_recv", {{"stream_id", 1}}));
        EXPECT_FALSE(reply(bad)) << c.kind << " " << c.payload.dump();
    }
    std::lock_guard lock(net->mu);
    EXPECT_EQ(net->sends, std::vector<std::string>{"102:a"});
}

TEST_F(TunnelHubServed, ARecvHandsOverAtMostItsBoundSoTheReplyFitsOneFrame) {
    auto net = std::make_shared<ScriptedNet>();
    net->held = 256 * 65'536;  // a full buffer
    serve([net] { return net; });
    auto got = tunnel_recv(socket, 5);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(net->asked_max, proto::limits::tunnel_recv_bytes);
    EXPECT_EQ(got->bytes.size(), proto::limits::tunnel_recv_bytes);
    static_assert((proto::limits::tunnel_recv_bytes + 2) / 3 * 4 + 1024 < proto::limits::frame_bytes);
}

TEST(TunnelRegistry, AFullRegistryRefusesNewKeysButStillReplacesKnownOnes) {
    TunnelHub hub;
    for (std::size_t i = 0; i < proto::limits::tunnel_entries; ++i)
        ASSERT_TRUE(tunnel_register(hub, "o", std::to_string(i), "t", i, i + 1));
    EXPECT_FALSE(tunnel_register(hub, "o", "one-more", "t", 1, 2));
    EXPECT_EQ(tunnel_lookup(hub, "o", "one-more", "t", TunnelEnd::Owner), std::nullopt);
    EXPECT_TRUE(tunnel_register(hub, "o", "0", "t2", 7, 8));
    EXPECT_EQ(tunnel_lookup(hub, "o", "0", "t2", TunnelEnd::Shell), 8u);
    EXPECT_EQ(tunnel_lookup(hub, "o", "0", "t", TunnelEnd::Shell), std::nullopt);
    tunnel_forget(hub, "o", "1");
    EXPECT_TRUE(tunnel_register(hub, "o", "one-more", "t", 1, 2));
}

}  // namespace vyn::hubs::tunnel_hub_test
