#include "vyn/net/quic/bind.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include <fmt/format.h>

#include "vyn/net/discovery/dht.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/discovery/file_provider.hpp"
#include "vyn/net/discovery/mdns.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/tcp_probe.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net::quic {

namespace {

using namespace asio::experimental::awaitable_operators;

// The process's pool for work that blocks (a probe's connect waits up to
// 1.5 s), so it never holds a thread of a network runtime.
asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

// A named coroutine rather than a lambda: a closure type in the caller's
// frame has no linkage, which the compiler refuses when files are built together.
asio::awaitable<bool> probe_connect(sys::SocketAddr to) {
    co_return sys::tcp_connect_probe(to, reachability_probe_time).has_value();
}

}  // namespace

asio::awaitable<bool> reachability_probe(std::string target) {
    const auto addr = sys::parse_socket_addr(target);
    if (!addr) co_return false;
    try {
        co_return co_await asio::co_spawn(blocking_pool(), probe_connect(*addr), asio::use_awaitable);
    } catch (const std::exception&) {
        // The worker could not deliver its answer: the family counts unreachable.
        co_return false;
    }
}

asio::awaitable<std::expected<FamilyChoice, NetEndpointError>> family_gate(RelayChoice relay,
                                                                           NetSettings settings) {
    const bool v4_off = proto::tunable_on("VYN_DISABLE_IPV4");
    const bool v6_off = proto::tunable_on("VYN_DISABLE_IPV6");
    if (v4_off || v6_off) co_return family_choice(true, true, v4_off, v6_off);
    if (relay.kind == RelayChoice::Kind::Disabled) co_return FamilyChoice::Both;
    // Both probes run at once and the gate waits for both.
    auto [v4, v6] = co_await (reachability_probe(settings.probe_v4) && reachability_probe(settings.probe_v6));
    co_return family_choice(v4, v6, false, false);
}

asio::awaitable<std::expected<FamilyChoice, NetEndpointError>> family_gate(RelayChoice relay) {
    // Not a coroutine of its own: the settings are read now, and handed on by value.
    return family_gate(std::move(relay), net_settings_from_env());
}

asio::awaitable<std::expected<Endpoint, NetEndpointError>> endpoint_bind(
    asio::io_context& io, proto::NodeSigningKey secret, RelayChoice relay, bool no_local_discovery,
    std::vector<std::string> alpns, BindMode mode) {
    return endpoint_bind(io, std::move(secret), std::move(relay), no_local_discovery, std::move(alpns), mode,
                         BindOptions{});
}

asio::awaitable<std::expected<Endpoint, NetEndpointError>> endpoint_bind(
    asio::io_context& io, proto::NodeSigningKey secret, RelayChoice relay, bool no_local_discovery,
    std::vector<std::string> alpns, BindMode mode, BindOptions options) {
    proto::StderrSink stderr_sink;
    proto::Sink& log = options.log ? *options.log : stderr_sink;

    EndpointConfig config;
    config.secret = proto::signing_key_to_bytes(secret);
    config.alpns = std::move(alpns);
    config.transport = options.transport;
    config.preferred_port = options.preferred_port;
    config.stable_resets = options.stable_resets;
    config.log_relay = options.log_relay;
    config.greeting = std::move(options.greeting);

    FamilyChoice family = FamilyChoice::Both;
    if (mode.kind == BindMode::Kind::Any) {
        auto gate = co_await family_gate(relay, options.settings);
        if (!gate) co_return std::unexpected(gate.error());
        family = *gate;
        if (auto line = family_gate_line(family)) (void)proto::emit_line(log, *line);
    }
    config.local_addrs = bind_sockets(mode, family);

    // The endpoint works without a relay, and says so once when relays were
    // asked for and none is one it can allocate on.
    const RelayMap* map = relay.kind == RelayChoice::Kind::Custom    ? relay.map.get()
                          : relay.kind == RelayChoice::Kind::Default ? &options.settings.default_relays
                                                                     : nullptr;
    if (map) config.relay = turn_server(*map);
    if (!config.relay && !relay_urls(relay, options.settings.default_relays).empty())
        (void)proto::emit_line(
            log,
            "NET_RELAY: no relay to allocate on (a relay is turn:IP:port with an account); "
            "binding without relays");

    std::vector<std::unique_ptr<discovery::Provider>> providers;
    if (options.settings.discovery_dir)
        providers.push_back(discovery::file_provider(*options.settings.discovery_dir));
    if (!no_local_discovery) {
        // The endpoint works without the local network's discovery.
        if (auto mdns = discovery::mdns_provider())
            providers.push_back(std::move(*mdns));
        else
            (void)proto::emit_line(log, "NET_MDNS: local discovery off: " + mdns.error());
    }
    if (!options.settings.lookup_bootstrap.empty()) {
        // The endpoint works without the wide-area lookup too: it is then
        // found only where the other providers reach.
        std::string joined;
        for (const auto& b : options.settings.lookup_bootstrap)
            joined += (joined.empty() ? "" : ",") + b;
        auto nodes = discovery::dht_bootstrap_parse(joined);
        auto dht = nodes ? discovery::dht_provider(
                               {std::move(*nodes), 0, options.shared_identity, options.record_at_once,
                                options.record_current_until, options.settings.lookup_spent_file},
                               secret)
                         : std::unexpected(std::move(nodes.error()));
        if (dht)
            providers.push_back(std::move(*dht));
        else
            (void)proto::emit_line(log, "NET_LOOKUP: address lookup off: " + dht.error());
    }
    if (!providers.empty()) config.discovery = std::make_shared<discovery::Discovery>(std::move(providers));
    co_return endpoint_bind_local(io, std::move(config));
}

}  // namespace vyn::net::quic
