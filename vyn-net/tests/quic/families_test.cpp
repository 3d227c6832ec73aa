// Choosing the families and sockets of a bind: the switch rule, the gate's
// decision table, the probes (only ever against this machine: a listener of
// the test, a port closed by it, a target that does not parse) and the bind
// modes, each ending in the sockets actually bound and the line written.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include "quic_harness.hpp"
#include "vyn/net/quic/bind.hpp"
#include "vyn/net/quic/families.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/sys/udp_datagram.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::quic {
namespace {

using namespace testing;

// Environment variables a test changes as it goes: each is put back (by a
// ScopedEnv taken at its first change) when the test ends.
class EnvGuard {
  public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name))
            saved_.emplace(name, std::make_unique<test_support::ScopedEnv>(name, value));
        else if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

  private:
    std::map<std::string, std::unique_ptr<test_support::ScopedEnv>> saved_;
};

// A TCP listener on 127.0.0.1 that counts the connections made to it.
class CountingListener {
  public:
    CountingListener() : fd_(*sys::tcp_listen_loopback()), addr_(*sys::tcp_local_addr(fd_.get())) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto ready = sys::poll_readable(fd_.get(), std::chrono::milliseconds(20));
                if (ready && *ready && sys::tcp_accept(fd_.get())) ++accepted_;
            }
        });
    }
    std::string target() const { return addr_.text(); }
    int accepted() const { return accepted_.load(); }
    // The probe returns once the kernel has the connection, before this
    // listener's thread takes it: wait for the count to catch up.
    int accepted_after(int expected) const {
        (void)test_support::eventually([&] { return accepted_.load() >= expected; });
        return accepted_.load();
    }

  private:
    sys::SocketFd fd_;
    sys::SocketAddr addr_;
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

// A port on 127.0.0.1 that refuses connections: a listener's, once closed.
std::string closed_port() {
    auto fd = sys::tcp_listen_loopback();
    return sys::tcp_local_addr(fd->get())->text();
}

TEST(FamilyGate, DecisionTable) {
    using F = FamilyChoice;
    const struct {
        bool v4_off, v6_off, v4_ok, v6_ok;
        std::optional<F> outcome;  // none: the bind fails
    } rows[] = {
        {true, true, true, true, std::nullopt}, {true, true, false, false, std::nullopt},
        {true, false, true, true, F::V6Only},   {true, false, false, false, F::V6Only},
        {false, true, true, true, F::V4Only},   {false, true, false, false, F::V4Only},
        {false, false, true, true, F::Both},    {false, false, true, false, F::V4Only},
        {false, false, false, true, F::V6Only}, {false, false, false, false, F::Both},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.v4_off << r.v6_off << r.v4_ok << r.v6_ok);
        auto got = family_choice(r.v4_ok, r.v6_ok, r.v4_off, r.v6_off);
        if (!r.outcome) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(),
                      "endpoint bind failed: both IPv4 and IPv6 force-disabled (VYN_DISABLE_IPV4 + "
                      "VYN_DISABLE_IPV6) — no family left to bind");
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, *r.outcome);
    }
    EXPECT_EQ(family_gate_line(F::V4Only),
              "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)");
    EXPECT_EQ(family_gate_line(F::V6Only),
              "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)");
    EXPECT_FALSE(family_gate_line(F::Both));
}

TEST(FamilyGate, SocketTableOfTheBindModes) {
    using F = FamilyChoice;
    const struct {
        BindMode mode;
        F family;
        std::vector<std::string> sockets;
    } rows[] = {
        {BindMode::any(), F::Both, {"0.0.0.0:0", "[::]:0"}},
        {BindMode::any(), F::V4Only, {"0.0.0.0:0"}},
        {BindMode::any(), F::V6Only, {"[::]:0"}},
        {BindMode::loopback(), F::V4Only, {"127.0.0.1:0", "[::1]:0"}},
        {BindMode::on_port(4433), F::V6Only, {"0.0.0.0:4433", "[::]:4433"}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> got;
        for (const auto& a : bind_sockets(r.mode, r.family))
            got.push_back(a.text());
        EXPECT_EQ(got, r.sockets);
    }
    // Two words, the port counting for kind 2 alone.
    EXPECT_EQ(bind_mode_from_words(0, 9), BindMode::any());
    EXPECT_EQ(bind_mode_from_words(1, 9), BindMode::loopback());
    EXPECT_EQ(bind_mode_from_words(2, 9), BindMode::on_port(9));
    EXPECT_FALSE(bind_mode_from_words(3, 0));
    // A further endpoint never takes the main one's fixed port.
    EXPECT_EQ(extra_endpoint_bind_mode(BindMode::on_port(4433)), BindMode::on_port(0));
    EXPECT_EQ(extra_endpoint_bind_mode(BindMode::loopback()), BindMode::loopback());
    EXPECT_EQ(extra_endpoint_bind_mode(BindMode::any()), BindMode::any());
}

TEST(FamilyGate, ProbesReachOnlyTheTargetsGiven) {
    Runtime rt;
    CountingListener listener;
    const auto closed = closed_port();
    const struct {
        std::string target;
        bool reachable;
    } rows[] = {
        {listener.target(), true}, {closed, false},      {"", false},
        {"localhost:80", false},   {"127.0.0.1", false}, {"[::1]", false},
        {"1.2.3.4:99999", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rt.run(reachability_probe(r.target)), r.reachable);
        // A target that does not parse is answered without a connect.
        if (!sys::parse_socket_addr(r.target)) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        }
    }
    EXPECT_EQ(listener.accepted_after(1), 1);
}

TEST(FamilyGate, ProbesDecideUnlessRelaysAreOffOrASwitchIsSet) {
    Runtime rt;
    EnvGuard env;
    env.set("VYN_DISABLE_IPV4", nullptr);
    env.set("VYN_DISABLE_IPV6", nullptr);
    CountingListener listener;
    const auto closed = closed_port();
    using F = FamilyChoice;
    const RelayChoice relays_on{};  // Default: with no relay map configured it runs the probes
    auto gate = [&](RelayChoice relay, std::string v4, std::string v6) {
        NetSettings s;
        s.probe_v4 = std::move(v4);
        s.probe_v6 = std::move(v6);
        return rt.run(family_gate(relay, s));
    };
    EXPECT_EQ(*gate(relays_on, listener.target(), closed), F::V4Only);
    EXPECT_EQ(*gate(relays_on, closed, listener.target()), F::V6Only);
    EXPECT_EQ(*gate(relays_on, listener.target(), listener.target()), F::Both);
    // Neither answers (the settings as they ship are empty): both are bound.
    EXPECT_EQ(*gate(relays_on, "", ""), F::Both);
    EXPECT_EQ(*gate(relays_on, closed, closed), F::Both);
    EXPECT_EQ(listener.accepted_after(4), 4);

    // Relays off: no probe at all.
    EXPECT_EQ(*gate(RelayChoice::disabled(), listener.target(), closed), F::Both);
    EXPECT_EQ(listener.accepted_after(4), 4);
    // A switch settles it, unprobed.
    env.set("VYN_DISABLE_IPV6", "off");
    EXPECT_EQ(*gate(relays_on, closed, listener.target()), F::V4Only);
    EXPECT_EQ(*gate(RelayChoice::disabled(), closed, listener.target()), F::V4Only);
    env.set("VYN_DISABLE_IPV6", " FALSE ");
    env.set("VYN_DISABLE_IPV4", "1");
    EXPECT_EQ(*gate(relays_on, listener.target(), closed), F::V6Only);
    EXPECT_EQ(listener.accepted_after(4), 4);
    env.set("VYN_DISABLE_IPV6", "yes");
    EXPECT_EQ(gate(relays_on, listener.target(), listener.target()).error().kind,
              NetEndpointError::Kind::Bind);
    EXPECT_EQ(listener.accepted_after(4), 4);
}

// What a bind left behind: its sockets and the lines it wrote.
struct Bound {
    std::expected<Endpoint, NetEndpointError> endpoint;
    std::string lines;
    std::vector<std::string> sockets() const {
        std::vector<std::string> out;
        for (auto a : endpoint_local_addrs(*endpoint)) {
            a.port = 0;
            out.push_back(a.text());
        }
        return out;
    }
};

Bound bind_with(Runtime& rt, BindMode mode, RelayChoice relay, NetSettings settings = {}) {
    proto::StringSink sink;
    BindOptions options{std::move(settings), quic_transport_settings(), &sink};
    auto ep = rt.run(endpoint_bind(rt.io, proto::signing_key_generate(), std::move(relay), true, {net_alpn},
                                   mode, std::move(options)));
    return Bound{std::move(ep), sink.str()};
}

bool has_ipv6() {
    return sys::udp_bind(*sys::parse_socket_addr("[::1]:0")).has_value();
}

TEST(EndpointBind, SwitchesChooseTheSocketsAndSayWhy) {
    if (!has_ipv6()) GTEST_SKIP() << "this machine has no IPv6";
    Runtime rt;
    Closer closer;
    EnvGuard env;
    env.set("VYN_DISABLE_IPV4", nullptr);
    env.set("VYN_DISABLE_IPV6", nullptr);
    CountingListener listener;
    NetSettings probing;
    probing.probe_v4 = probing.probe_v6 = listener.target();

    const struct {
        const char *v4, *v6;
        RelayChoice relay;
        std::vector<std::string> sockets;
        std::string lines;
    } rows[] = {
        {nullptr,
         "off",
         RelayChoice::disabled(),
         {"0.0.0.0:0"},
         "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)\n"},
        {nullptr,
         "off",
         RelayChoice{},
         {"0.0.0.0:0"},
         "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)\n"},
        {"1",
         nullptr,
         RelayChoice{},
         {"[::]:0"},
         "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)\n"},
        {nullptr, nullptr, RelayChoice::disabled(), {"0.0.0.0:0", "[::]:0"}, ""},
        {"no", "0", RelayChoice::disabled(), {"0.0.0.0:0", "[::]:0"}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << (r.v4 ? r.v4 : "-") << " " << (r.v6 ? r.v6 : "-"));
        env.set("VYN_DISABLE_IPV4", r.v4);
        env.set("VYN_DISABLE_IPV6", r.v6);
        auto b = bind_with(rt, BindMode::any(), r.relay, probing);
        ASSERT_TRUE(b.endpoint) << b.endpoint.error().text();
        closer.endpoints.push_back(*b.endpoint);
        EXPECT_EQ(b.sockets(), r.sockets);
        EXPECT_EQ(b.lines, r.lines);
    }
    // None of these probed.
    EXPECT_EQ(listener.accepted_after(0), 0);

    env.set("VYN_DISABLE_IPV4", "yes");
    env.set("VYN_DISABLE_IPV6", "yes");
    auto none = bind_with(rt, BindMode::any(), RelayChoice::disabled(), probing);
    ASSERT_FALSE(none.endpoint);
    EXPECT_EQ(
        none.endpoint.error().text(),
        "endpoint bind failed: both IPv4 and IPv6 force-disabled (VYN_DISABLE_IPV4 + VYN_DISABLE_IPV6) — no "
        "family left to bind");
    EXPECT_EQ(none.lines, "");

    // Loopback and Port never run the gate: both switches set change nothing.
    auto lo = bind_with(rt, BindMode::loopback(), RelayChoice{}, probing);
    ASSERT_TRUE(lo.endpoint) << lo.endpoint.error().text();
    closer.endpoints.push_back(*lo.endpoint);
    EXPECT_EQ(lo.sockets(), (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
    EXPECT_EQ(lo.lines, "");
    auto port = bind_with(rt, BindMode::on_port(0), RelayChoice{}, probing);
    ASSERT_TRUE(port.endpoint) << port.endpoint.error().text();
    closer.endpoints.push_back(*port.endpoint);
    EXPECT_EQ(port.sockets(), (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
    EXPECT_EQ(port.lines, "");
    EXPECT_EQ(listener.accepted_after(0), 0);

    // With the switches clear and relays on, the probes run (against the test's listener).
    env.set("VYN_DISABLE_IPV4", nullptr);
    env.set("VYN_DISABLE_IPV6", nullptr);
    auto probed = bind_with(rt, BindMode::any(), RelayChoice{}, probing);
    ASSERT_TRUE(probed.endpoint);
    closer.endpoints.push_back(*probed.endpoint);
    EXPECT_EQ(probed.sockets(), (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
    EXPECT_EQ(listener.accepted_after(2), 2);
}

TEST(EndpointBind, AFixedPortTakenFailsAndAFurtherEndpointBindsBesideIt) {
    if (!has_ipv6()) GTEST_SKIP() << "this machine has no IPv6";
    Runtime rt;
    Closer closer;
    auto main = bind_with(rt, BindMode::on_port(0), RelayChoice::disabled());
    ASSERT_TRUE(main.endpoint) << main.endpoint.error().text();
    closer.endpoints.push_back(*main.endpoint);
    const auto port = *endpoint_bound_port(*main.endpoint);
    const auto mode = BindMode::on_port(port);

    // The main endpoint's own options, unchanged, cannot bind a second time.
    auto again = bind_with(rt, mode, RelayChoice::disabled());
    ASSERT_FALSE(again.endpoint);
    EXPECT_EQ(again.endpoint.error().kind, NetEndpointError::Kind::Bind);
    EXPECT_TRUE(
        again.endpoint.error().text().starts_with("endpoint bind failed: 0.0.0.0:" + std::to_string(port)))
        << again.endpoint.error().text();

    auto extra = bind_with(rt, extra_endpoint_bind_mode(mode), RelayChoice::disabled());
    ASSERT_TRUE(extra.endpoint) << extra.endpoint.error().text();
    closer.endpoints.push_back(*extra.endpoint);
    EXPECT_NE(endpoint_bound_port(*extra.endpoint), port);
    EXPECT_EQ(extra.sockets(), main.sockets());
}

TEST(EndpointBind, ARelayMapWithNoTurnServerBindsWithoutRelays) {
    if (!has_ipv6()) GTEST_SKIP() << "this machine has no IPv6";
    Runtime rt;
    Closer closer;
    auto map = std::make_shared<RelayMap>(RelayMap{{"https://relay.invalid/"}});
    auto b = bind_with(rt, BindMode::loopback(), RelayChoice{RelayChoice::Kind::Custom, map});
    ASSERT_TRUE(b.endpoint);
    closer.endpoints.push_back(*b.endpoint);
    EXPECT_EQ(b.lines,
              "NET_RELAY: no relay to allocate on (a relay is turn:IP:port with an account); binding without "
              "relays\n");
    EXPECT_TRUE(endpoint_addr(*b.endpoint).relays.empty());
    // The default map ships empty: Default binds like Disabled, silently.
    auto d = bind_with(rt, BindMode::loopback(), RelayChoice{});
    ASSERT_TRUE(d.endpoint);
    closer.endpoints.push_back(*d.endpoint);
    EXPECT_EQ(d.lines, "");
    EXPECT_EQ(relay_urls(RelayChoice{}, RelayMap{}), std::vector<std::string>{});
    EXPECT_EQ(relay_urls(RelayChoice{RelayChoice::Kind::Custom, map}, RelayMap{}), map->urls);
    EXPECT_EQ(relay_urls(RelayChoice::disabled(), RelayMap{{"x"}}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vyn::net::quic
