// Dialling a bare node id on this machine, with the directory of records as
// the only discovery: the record each endpoint publishes, the union several
// endpoints of one id keep in it, a dial that reaches one of them, and what
// the directory must survive (a stray file, a foreign record, a huge one).
// A dial still resolving can be cancelled or outlived by its endpoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../quic/quic_harness.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/discovery/file_provider.hpp"
#include "vyn/net/quic/bind.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/udp_datagram.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::quic {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test_support::TempDir;

// Port 0 lets the system choose a free port, so the probe fails only if ::1 itself can't be bound,
// not because some fixed port is taken.
bool discovery_has_ipv6() {
    return sys::udp_bind(*sys::parse_socket_addr("[::1]:0")).has_value();
}

// Binds on loopback with the records in `dir`, relays and mDNS off.
Endpoint bind_loopback(Runtime& rt, const proto::NodeSigningKey& key, const fs::path& dir) {
    NetSettings settings;
    settings.discovery_dir = dir;
    BindOptions options{settings, quic_transport_settings(), nullptr};
    auto ep = rt.run(
        endpoint_bind(rt.io, key, RelayChoice::disabled(), true, {net_alpn}, BindMode::loopback(), options));
    // Throws instead of using ASSERT_*, which works only in functions returning void. The
    // exception fails the calling test with the bind's own error text.
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
}

// Tells two cases apart: a file that can't be read gives nullopt, which pollers take as "not
// there", while one that is read but doesn't parse throws and so fails the test with the parse
// error.
std::optional<proto::EndpointAddr> record_in(const fs::path& dir, const proto::NodePublicKey& id) {
    auto text = sys::read_file(dir / (proto::public_key_hex(id) + ".json"));
    if (!text) return std::nullopt;
    auto r = proto::endpoint_addr_parse(*text);
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
}

// Both parameters are taken by value, so the coroutine's frame keeps the endpoint and address
// alive for as long as the dial is suspended.
awaitable<std::expected<Connection, NetEndpointError>> dial(Endpoint ep, EndpointAddr to) {
    co_return co_await endpoint_connect(ep, std::move(to), net_alpn, use_awaitable);
}

TEST(FileDiscovery, ABareIdDialsThroughTheRecordItsEndpointPublished) {
    if (!discovery_has_ipv6()) GTEST_SKIP() << "Loopback binds ::1 too; this machine has no IPv6";
    Runtime rt;
    Closer closer;
    TempDir dir;
    const auto server_key = proto::signing_key_generate();
    auto server = bind_loopback(rt, server_key, dir.path);
    auto client = bind_loopback(rt, proto::signing_key_generate(), dir.path);
    closer.endpoints = {server, client};
    rt.spawn(echo_server(server));

    // The record is there as soon as the bind returns, canonical, 0600.
    auto record = record_in(dir.path, server_key.public_key());
    ASSERT_TRUE(record);
    EXPECT_TRUE(proto::endpoint_addr_equal(*record, endpoint_addr(server)));
    EXPECT_EQ(record->addrs.size(), 2u);
    EXPECT_EQ(endpoint_family_label(server), "IPv4+IPv6");
    // The mask drops the set-uid, set-gid and sticky bits, so only the nine access bits are
    // compared with 0600.
    EXPECT_EQ(fs::status(dir.path / (endpoint_node_hex(server) + ".json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Parsing hex alone gives an id without addresses. With relays and mDNS off, the dial below
    // can learn the server's address only from the directory.
    auto bare = node_to_endpoint_id(endpoint_node_hex(server));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->addrs.empty());
    auto conn = rt.run(dial(client, *bare));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->remote_id(), server_key.public_key());
    auto echoed = rt.run(echo_round(*conn, bytes_of("by id alone")));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, bytes_of("by id alone"));

    // Closed, the endpoint takes its record back; the id no longer dials.
    server.close();
    // Polls because the record need not be gone by the time close() returns.
    EXPECT_TRUE(
        rt.run(eventually([&] { return !fs::exists(dir.path / (endpoint_node_hex(server) + ".json")); })));
    auto gone = rt.run(dial(client, *bare));
    ASSERT_FALSE(gone);
    // The exact text shows that the dial stopped for want of an address, rather than trying the
    // old one and timing out.
    EXPECT_EQ(gone.error().text(), "connect failed: no address to dial for " + endpoint_node_hex(server));
}

TEST(FileDiscovery, EndpointsSharingAnIdEachAddTheirAddressesAndADialReachesOne) {
    if (!discovery_has_ipv6()) GTEST_SKIP() << "Loopback binds ::1 too; this machine has no IPv6";
    Runtime rt;
    Closer closer;
    TempDir dir;
    // As every member of a subnet binds the same meet identity.
    const auto shared = proto::signing_key_generate();
    auto first = bind_loopback(rt, shared, dir.path);
    auto second = bind_loopback(rt, shared, dir.path);
    auto client = bind_loopback(rt, proto::signing_key_generate(), dir.path);
    closer.endpoints = {first, second, client};
    rt.spawn(echo_server(first));
    rt.spawn(echo_server(second));

    auto both = record_in(dir.path, shared.public_key());
    ASSERT_TRUE(both);
    // Two endpoints with two loopback sockets each: 2 x 2 = 4. A count of 2 would mean that the
    // second bind had overwritten the first one's record.
    EXPECT_EQ(both->addrs.size(), 4u);
    const auto bare = *node_to_endpoint_id(proto::public_key_hex(shared.public_key()));
    // Both servers hold the same key, so the remote id can't tell which one answered. Each round
    // only requires that one of them does.
    for (int i = 0; i < 3; ++i) {
        auto conn = rt.run(dial(client, bare));
        ASSERT_TRUE(conn) << conn.error().text();
        EXPECT_EQ(conn->remote_id(), shared.public_key());
        auto echoed = rt.run(echo_round(*conn, bytes_of("one of us")));
        ASSERT_TRUE(echoed) << echoed.error();
        conn->close(0, "done");
    }

    // The first goes: the file keeps only the second's addresses, which still dial.
    first.close();
    // A missing file also counts as "not yet" here. Only a record equal to the second endpoint's
    // own addresses ends the wait, so neither the old union of four nor a deleted file passes.
    EXPECT_TRUE(rt.run(eventually([&] {
        auto r = record_in(dir.path, shared.public_key());
        return r && proto::endpoint_addr_equal(*r, endpoint_addr(second));
    })));
    auto conn = rt.run(dial(client, bare));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(rt.run(echo_round(*conn, bytes_of("still here"))));
}

TEST(FileDiscovery, TheDirectoryWithstandsStrayAndHostileFiles) {
    TempDir dir;
    const auto key = proto::signing_key_generate();
    const auto other = proto::signing_key_generate();
    const auto hex = proto::public_key_hex(key.public_key());
    const auto file = dir.path / (hex + ".json");
    auto provider = discovery::file_provider(dir.path);
    // Works only with a provider that calls back before resolve() returns: the callback writes to
    // the local `got`, which is returned straight after. A provider that answers later, like
    // HeldProvider below, would write to a vector that no longer exists.
    auto resolve = [&](const proto::NodePublicKey& id) {
        std::vector<proto::EndpointAddr> got;
        provider->resolve(id, [&](std::vector<proto::EndpointAddr> r) { got = std::move(r); });
        return got;
    };
    // Nothing is bound to these ports. The provider only stores addresses, so 7, 8 and 6 serve to
    // tell the records apart.
    const proto::EndpointAddr mine{key.public_key(), {sys::SocketAddr::v4(127, 0, 0, 1, 7)}, {}};

    // A record naming another id, past the bound, or not parsing: found nothing.
    const std::vector<std::string> hostile = {
        proto::endpoint_addr_text({other.public_key(), {sys::SocketAddr::v4(127, 0, 0, 1, 9)}, {}}),
        R"({"id":")" + hex + R"(","addrs":[)" + std::string(proto::limits::endpoint_addr_bytes, ' ') + "]}",
        "not json",
    };
    // The second text is well-formed JSON for the right id, with an empty list padded by as many
    // spaces as the whole bound allows. The rest of the text takes it past the bound, so only its
    // size is wrong.
    for (const auto& text : hostile) {
        ASSERT_TRUE(sys::write_file(file, text, 0600));
        EXPECT_TRUE(resolve(key.public_key()).empty()) << text.substr(0, 40);
        // A publish never replaces a file it cannot read: it is left byte for byte.
        provider->publish(mine);
        EXPECT_EQ(*sys::read_file(file), text);
    }

    // Once the stray file is gone, publishing and withdrawing work again.
    ASSERT_TRUE(sys::remove_file(file));
    provider->publish(mine);
    auto found = resolve(key.public_key());
    // Publishers of one id share one record, so the count stays 1 below as well, even with two
    // providers in the directory.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(proto::endpoint_addr_equal(found[0], mine));
    // Another publisher's addresses stay when this one changes or withdraws its own.
    auto neighbour = discovery::file_provider(dir.path);
    const proto::EndpointAddr theirs{key.public_key(), {sys::SocketAddr::v4(127, 0, 0, 1, 8)}, {}};
    neighbour->publish(theirs);
    const proto::EndpointAddr moved{key.public_key(), {sys::SocketAddr::v4(127, 0, 0, 1, 6)}, {}};
    provider->publish(moved);
    found = resolve(key.public_key());
    ASSERT_EQ(found.size(), 1u);
    // The file held 7 and 8. Publishing `moved` takes out this provider's own 7, adds 6 and leaves
    // the neighbour's 8. The comparison depends on order: 6 is expected first although 8 was
    // already there.
    EXPECT_EQ(found[0].addrs,
              (std::vector{sys::SocketAddr::v4(127, 0, 0, 1, 6), sys::SocketAddr::v4(127, 0, 0, 1, 8)}));
    provider->withdraw();
    found = resolve(key.public_key());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].addrs, theirs.addrs);
    // Destroying a provider must withdraw its addresses without a call to withdraw(). These were
    // the last ones, so the file itself goes and no empty record is left.
    neighbour.reset();
    EXPECT_FALSE(fs::exists(file));

    // A withdrawal after the directory went (its owner cleared it first)
    // finds nothing to take out, and does not make the directory again.
    const auto gone = dir.path / "gone";
    auto late = discovery::file_provider(gone);
    late->publish(mine);
    // Publishing has to create the missing directory. Without this check, the final one would pass
    // even if nothing had ever been written.
    ASSERT_TRUE(fs::exists(gone / (hex + ".json")));
    fs::remove_all(gone);
    late->withdraw();
    // The destructor is a second chance to bring the directory back, after the explicit
    // withdraw(), so both run before the check.
    late.reset();
    EXPECT_FALSE(fs::exists(gone));
}

// A provider that answers only when the test says so.
class HeldProvider final : public discovery::Provider {
  public:
    void publish(const proto::EndpointAddr&) override {}
    void withdraw() override {}
    // Keeps the callback and drops the id, so answer() later gives the same records to every
    // lookup held.
    void resolve(const proto::NodePublicKey&, discovery::Resolved done) override {
        // Lookups arrive on the runtime's side while the test thread calls waiting() and answer(),
        // so each access to `held` takes the lock.
        std::lock_guard lock(mutex);
        held.push_back(std::move(done));
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    void answer(std::vector<proto::EndpointAddr> records) {
        // The callbacks are moved out under the lock and called after it is released. One that led
        // back into resolve() would otherwise deadlock on this non-recursive mutex.
        std::vector<discovery::Resolved> all;
        {
            std::lock_guard lock(mutex);
            all = std::move(held);
            // A moved-from vector has no guaranteed contents. Clearing it makes waiting() start
            // again from 0 and keeps a callback from being called twice.
            held.clear();
        }
        // `records` is not moved, since every waiting callback needs the full list.
        for (auto& d : all)
            d(records);
    }
    std::mutex mutex;
    std::vector<discovery::Resolved> held;
};

TEST(FileDiscovery, ADialStillResolvingCanBeCancelledOrOutlivedByItsEndpoint) {
    Runtime rt;
    Closer closer;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    closer.endpoints.push_back(server);
    rt.spawn(echo_server(server));
    auto held = std::make_unique<HeldProvider>();
    // Taken before the unique_ptr is moved away. Ownership passes to the Discovery and, with the
    // config, to the client, so this pointer is the test's only way to watch and answer lookups.
    auto* provider = held.get();
    std::vector<std::unique_ptr<discovery::Provider>> providers;
    providers.push_back(std::move(held));
    auto config = config_for(proto::signing_key_generate());
    config.discovery = std::make_shared<discovery::Discovery>(std::move(providers));
    auto client = bind_endpoint(rt.io, std::move(config));
    closer.endpoints.push_back(client);
    const EndpointAddr bare{endpoint_public_key(server), {}, {}};

    // Cancelled by a time bound while discovery has not answered.
    auto cancelled = rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<std::string> {
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        // The first to finish wins and the other is cancelled: index 0 is the dial, 1 the timer. A
        // dial that failed early would still give 0, because its error comes back as a value and
        // not as an exception. The operator also waits for the loser to end, so a dial that
        // ignored cancellation would hang here.
        auto r = co_await (endpoint_connect(ep, to, net_alpn, use_awaitable) || t.async_wait(use_awaitable));
        co_return r.index() == 1 ? "bounded" : "finished";
    }(client, bare));
    EXPECT_EQ(cancelled, "bounded");
    // The late answer finds the dial gone and starts nothing.
    provider->answer({addr_of(server)});
    EXPECT_EQ(endpoint_stats(client).connections, 0u);

    // Answered, the same dial goes through.
    auto pending = rt.spawn([](Endpoint ep, EndpointAddr to) -> awaitable<void> {
        // The lambda takes its values as parameters and captures nothing. Its closure is gone once
        // the spawning statement ends, and a coroutine's frame keeps parameters but not captures.
        auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
        if (!conn) throw std::runtime_error(conn.error().text());
    }(client, bare));
    // The late answer above emptied `held`, so exactly 1 means that the new dial has reached the
    // provider. Answering before that would find no callback, and the dial would be left waiting.
    ASSERT_TRUE(rt.run(eventually([&] { return provider->waiting() == 1; })));
    provider->answer({addr_of(server)});
    // The wait is bounded, so a stuck dial fails the test instead of blocking it. get() then
    // rethrows whatever the coroutine threw.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    pending.get();

    // The endpoint closes while a dial resolves: the dial ends, the answer is dropped.
    auto closing = rt.spawn([](Endpoint ep, EndpointAddr to) -> awaitable<void> {
        auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
        if (conn || conn.error().text() != "connect failed: endpoint closed")
            throw std::runtime_error(conn ? "connected" : conn.error().text());
    }(client, bare));
    // Closing before the lookup is held would test a dial on a closed endpoint, not one
    // interrupted while resolving.
    ASSERT_TRUE(rt.run(eventually([&] { return provider->waiting() == 1; })));
    client.close();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    closing.get();
    provider->answer({addr_of(server)});
}

TEST(FileDiscovery, DialsWithoutAnyAddressSayWhy) {
    Runtime rt;
    Closer closer;
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    closer.endpoints.push_back(client);
    const auto id = proto::signing_key_generate().public_key();
    auto none = rt.run(dial(client, EndpointAddr{id, {}, {}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "connect failed: no address to dial for " + proto::public_key_hex(id));
    // A relay is given but no direct address, so the error must differ from the one above and name
    // the relay. Names under .invalid are reserved and never resolve.
    auto relay_only = rt.run(dial(client, EndpointAddr{id, {}, {"https://relay.invalid/"}}));
    ASSERT_FALSE(relay_only);
    EXPECT_EQ(relay_only.error().text(), "connect failed: the peer is reachable only through relays (https://relay.invalid/) and no relay of "
              "ours holds an allocation");
}

TEST(EndpointAddresses, NodeIdsAndTheAddressesOfBoundSockets) {
    const auto hex = proto::public_key_hex(proto::signing_key_generate().public_key());
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Either letter case is accepted. Next come 63 digits, 65, none, and a non-hex digit in a
    // string of the right length. The last has 2 + 62 = 64 valid digits, so it is refused for its
    // value: the bytes must also form a key.
    const struct {
        std::string text;
        bool gives;
    } ids[] = {{hex, true},
               {upper, true},
               {hex.substr(1), false},
               {hex + "0", false},
               {"", false},
               {"g" + hex.substr(1), false},
               {"02" + std::string(62, '0'), false}};
    for (const auto& c : ids) {
        auto a = node_to_endpoint_id(c.text);
        EXPECT_EQ(a.has_value(), c.gives) << c.text;
        if (a) {
            EXPECT_TRUE(a->addrs.empty() && a->relays.empty());
        }
    }

    auto ip = [](const char* t) { return *sys::parse_socket_addr(t); };
    // Each entry is there to be kept or dropped below: loopback, a link-local fe80 address, and
    // eth1, which has its first flag false where the other interfaces have it true.
    const std::vector<sys::InterfaceAddr> interfaces = {
        {"lo", 1, ip("127.0.0.1:0"), true, true, false},
        {"lo", 1, ip("[::1]:0"), true, true, false},
        {"eth0", 2, ip("192.0.2.2:0"), true, false, true},
        {"eth0", 2, ip("[fd00::2]:0"), true, false, true},
        {"eth0", 2, ip("[fe80::1]:0"), true, false, true},
        {"eth1", 3, ip("198.51.100.7:0"), false, false, true},
        {"eth2", 4, ip("203.0.113.9:0"), true, false, true},
    };
    auto texts = [](const std::vector<sys::SocketAddr>& v) {
        std::vector<std::string> out;
        for (const auto& a : v)
            out.push_back(a.text());
        return out;
    };
    // A wildcard socket stands for each usable interface address of its family, with the socket's
    // port in place of the entry's 0. Loopback and eth1 are left out.
    EXPECT_EQ(texts(direct_addrs({ip("0.0.0.0:4433")}, interfaces)),
              (std::vector<std::string>{"192.0.2.2:4433", "203.0.113.9:4433"}));
    // Of the IPv6 entries, ::1 and the link-local fe80::1 are dropped, and the IPv4 ones are not
    // mixed in.
    EXPECT_EQ(texts(direct_addrs({ip("[::]:9")}, interfaces)), (std::vector<std::string>{"[fd00::2]:9"}));
    // A socket bound to a specific address keeps it unchanged, even on loopback; the interface
    // list matters only for wildcards.
    EXPECT_EQ(texts(direct_addrs({ip("127.0.0.1:5"), ip("[::1]:6")}, interfaces)),
              (std::vector<std::string>{"127.0.0.1:5", "[::1]:6"}));
    EXPECT_TRUE(direct_addrs({ip("0.0.0.0:1")}, {}).empty());
}

}  // namespace
}  // namespace vyn::net::quic
