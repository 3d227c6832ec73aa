// One cross-node send through `wan_send_worker`, beside the established QUIC
// round trip measured in the same run:
//   - QuicStreamRoundTrip: 64 bytes out and back on an open stream of an open
//     connection (as bench/quic_roundtrip.cpp measures it);
//   - QuicNewStreamExchange: one message line on a new stream of an open
//     connection and the reply read to its end, QUIC alone;
//   - WanSend: the worker's whole send from node A to "bob" on node B: the
//     target from the roster snapshot, the route from `peer-addrs.json`, the
//     dial and the message exchange through A's broker and network host, and
//     the outbound contact the delivery records. The target is within 4x the
//     established round trip;
//   - WanSendDial and WanSendExchangeOnOneConnection: its two halves, the
//     dial alone and the exchange alone on one connection dialed before.
// Each two-node run has the counter "x_quic_rtt": its time over the last
// QuicStreamRoundTrip's (run them together to see it).
// A's side is what a daemon runs: its network host behind the broker, on
// 127.0.0.1, and a carrier client of that broker as the command line holds
// it. B answers every stream with the reply line as soon as the message line
// is in: it is a QUIC endpoint under the network protocol, accepting each
// connection and stream as it comes. (A network host on B would leave its
// inbound streams to the brain's dispatch, which finds them by listing.)
// The worker dials afresh for every send, so each send carries a handshake;
// the connections stay open until the run ends.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyn/broker/broker_state.hpp"
#include "vyn/cli/wansend/wan_send.hpp"
#include "vyn/daemon/nethost/net_bind.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace {

namespace quic = vyn::net::quic;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::size_t message_bytes = 64;
constexpr std::string_view broker_name = "vyn-bench-wan-send-broker.sock";

// Per-iteration real time of the last QuicStreamRoundTrip run, in ns.
std::atomic<double> quic_rtt_ns{0};

class Runtime {
  public:
    Runtime() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard_.reset();
        for (auto& t : threads_)
            t.join();
    }
    void run_on(asio::strand<asio::io_context::executor_type> s, awaitable<void> work) {
        asio::co_spawn(s, std::move(work), asio::use_future).get();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

quic::Endpoint bind(asio::io_context& io, const std::vector<std::string>& alpns) {
    quic::EndpointConfig c;
    c.secret = vyn::proto::signing_key_generate().seed();
    c.alpns = alpns;
    c.local_addrs = {vyn::sys::SocketAddr::v4(127, 0, 0, 1, 0)};
    c.transport = quic::quic_transport_settings();
    auto ep = quic::endpoint_bind_local(io, std::move(c));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
}

quic::EndpointAddr addr_of(const quic::Endpoint& ep) {
    return quic::EndpointAddr{quic::endpoint_public_key(ep), quic::endpoint_local_addrs(ep)};
}

// Accepts every connection and every stream on it, each handled by `serve`.
template <class Serve>
awaitable<void> serve_connection(quic::Connection conn, Serve serve) {
    for (;;) {
        auto bi = co_await quic::async_accept_bi(conn, use_awaitable);
        if (!bi) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*bi)), asio::detached);
    }
}

template <class Serve>
awaitable<void> serve_endpoint(quic::Endpoint ep, Serve serve) {
    for (;;) {
        auto conn = co_await quic::async_accept(ep, use_awaitable);
        if (!conn) co_return;
        asio::co_spawn(quic::endpoint_strand(ep), serve_connection(*conn, serve), asio::detached);
    }
}

awaitable<void> echo_stream(quic::BiStream bi) {
    for (;;) {
        auto chunk = co_await quic::async_read_chunk(bi.recv, 65'536, use_awaitable);
        if (!chunk || !*chunk) break;
        if (!co_await quic::async_write_all(bi.send, **chunk, use_awaitable)) co_return;
    }
    co_await quic::async_finish(bi.send, use_awaitable);
}

// B's side of a message: the reply line once the message line is in.
awaitable<void> answer_stream(quic::BiStream bi) {
    static const std::string line =
        vyn::net::wire::ndjson_encode_line(vyn::net::wire::wan_reply(vyn::net::wire::WanOutcome::Delivered));
    bool whole = false;
    while (!whole) {
        auto chunk = co_await quic::async_read_chunk(bi.recv, 65'536, use_awaitable);
        if (!chunk || !*chunk) co_return;
        whole = std::ranges::find(**chunk, std::uint8_t{'\n'}) != (*chunk)->end();
    }
    const quic::Bytes reply(line.begin(), line.end());
    if (!co_await quic::async_write_all(bi.send, reply, use_awaitable)) co_return;
    co_await quic::async_finish(bi.send, use_awaitable);
    // Read on to the sender's end of the stream: a receive half dropped
    // earlier asks the sender to stop, and its finish would fail.
    for (;;) {
        auto chunk = co_await quic::async_read_chunk(bi.recv, 65'536, use_awaitable);
        if (!chunk || !*chunk) co_return;
    }
}

void QuicStreamRoundTrip(benchmark::State& state) {
    Runtime rt;
    auto server = bind(rt.io, {"vyn-core/net/0"});
    auto client = bind(rt.io, {});
    asio::co_spawn(rt.io, serve_endpoint(server, echo_stream), asio::detached);
    std::chrono::steady_clock::duration spent{};
    rt.run_on(quic::endpoint_strand(client),
              [](benchmark::State& state, quic::Endpoint ep, quic::EndpointAddr to,
                 std::chrono::steady_clock::duration& spent) -> awaitable<void> {
                  auto conn = co_await quic::endpoint_connect(ep, to, "vyn-core/net/0", use_awaitable);
                  if (!conn) {
                      state.SkipWithError(conn.error().text().c_str());
                      co_return;
                  }
                  auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
                  if (!bi) {
                      state.SkipWithError(bi.error().text().c_str());
                      co_return;
                  }
                  const quic::Bytes out(message_bytes, 0x5A);
                  const auto started = std::chrono::steady_clock::now();
                  for (auto _ : state) {
                      co_await quic::async_write_all(bi->send, out, use_awaitable);
                      auto back = co_await quic::async_read_exact(bi->recv, message_bytes, use_awaitable);
                      if (!back) {
                          state.SkipWithError(back.error().text().c_str());
                          break;
                      }
                  }
                  spent = std::chrono::steady_clock::now() - started;
                  conn->close(0, "done");
              }(state, client, addr_of(server), spent));
    if (state.iterations() > 0)
        quic_rtt_ns =
            std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
    server.close();
    client.close();
}

// One message line on a new stream of an open connection, its side finished,
// and the reply read to the end: the QUIC part of an exchange, without the
// broker and the network host around it.
void QuicNewStreamExchange(benchmark::State& state) {
    Runtime rt;
    auto server = bind(rt.io, {"vyn-core/net/0"});
    auto client = bind(rt.io, {});
    asio::co_spawn(rt.io, serve_endpoint(server, answer_stream), asio::detached);
    rt.run_on(quic::endpoint_strand(client),
              [](benchmark::State& state, quic::Endpoint ep, quic::EndpointAddr to) -> awaitable<void> {
                  auto conn = co_await quic::endpoint_connect(ep, to, "vyn-core/net/0", use_awaitable);
                  if (!conn) {
                      state.SkipWithError(conn.error().text().c_str());
                      co_return;
                  }
                  const auto line = vyn::net::wire::ndjson_encode_line(vyn::net::wire::WanMessage{
                      "bob", "alice", "a short note to the agent", "op", std::nullopt, std::nullopt});
                  const quic::Bytes out(line.begin(), line.end());
                  for (auto _ : state) {
                      auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
                      if (!bi) {
                          state.SkipWithError(bi.error().text().c_str());
                          break;
                      }
                      co_await quic::async_write_all(bi->send, out, use_awaitable);
                      co_await quic::async_finish(bi->send, use_awaitable);
                      auto back = co_await quic::async_read_to_end(bi->recv, 65'536, use_awaitable);
                      if (!back) {
                          state.SkipWithError(back.error().text().c_str());
                          break;
                      }
                  }
                  conn->close(0, "done");
              }(state, client, addr_of(server)));
    server.close();
    client.close();
}

// A scratch directory as VYN_HOME and XDG_RUNTIME_DIR, as long as it lives.
class ScratchHome {
  public:
    ScratchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-wan-send-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
        keep("VYN_HOME", old_home_);
        keep("XDG_RUNTIME_DIR", old_runtime_);
    }
    ~ScratchHome() {
        put_back("VYN_HOME", old_home_);
        put_back("XDG_RUNTIME_DIR", old_runtime_);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    std::filesystem::path path;

  private:
    void keep(const char* name, std::optional<std::string>& old) {
        if (const char* v = ::getenv(name)) old = v;
        ::setenv(name, path.c_str(), 1);
    }
    static void put_back(const char* name, const std::optional<std::string>& old) {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> old_home_;
    std::optional<std::string> old_runtime_;
};

// Node A as its daemon runs it: the network host on loopback behind the
// broker, with the broker's accept loop on a thread of its own.
class NodeA {
  public:
    NodeA(const std::filesystem::path& home) {
        vyn::net::host::NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                                             .secret_key = vyn::proto::signing_key_generate(),
                                             .seed_proof = {},
                                             .bind_mode = quic::BindMode::loopback(),
                                             .no_local_discovery = true,
                                             .plugins = {},
                                             .settings = {}};
        auto host = vyn::net::host::net_host_start(std::move(config));
        if (!host) throw std::runtime_error("network host: " + host.error());
        host_ = *host;
        auto bound =
            vyn::broker::broker_bind(broker_name, home / "daemon-effects.log", nullptr,
                                     vyn::broker::BrokerBindOptions{[](std::string_view) {}, nullptr});
        if (!bound) throw std::runtime_error("broker: " + bound.error());
        broker_ = *bound;
        vyn::broker::broker_attach_net_host(*broker_,
                                            std::make_shared<vyn::daemon::nethost::BrokerNetHost>(host_));
        accept_ =
            std::async(std::launch::async, [this] { return vyn::broker::broker_accept_loop(*broker_); });
    }
    ~NodeA() {
        vyn::broker::broker_shutdown(*broker_);
        accept_.wait();
    }
    NodeA(const NodeA&) = delete;
    NodeA& operator=(const NodeA&) = delete;
    std::string node_id() const { return host_->node_id_hex(); }

  private:
    std::shared_ptr<vyn::net::host::NetHost> host_;
    std::shared_ptr<vyn::broker::BrokerState> broker_;
    std::future<std::expected<void, vyn::wire::IoError>> accept_;
};

namespace ws = vyn::cli::wansend;

// A and B with bob on B: A knows bob from the subnet's registry and B's
// address from its last dial, and holds a carrier client of its broker.
struct TwoNodes {
    ScratchHome home;
    Runtime rt;
    quic::Endpoint b = bind(rt.io, {std::string(vyn::net::host::alpn_net)});
    quic::EndpointAddr b_addr = addr_of(b);
    std::string b_node = vyn::proto::public_key_hex(b_addr.id);
    std::optional<NodeA> a;
    ws::RosterSnapshot snapshot;
    // Declared after A, so that it goes before the broker it talks to.
    std::optional<vyn::wire::BrokerClient> client;
    std::string error;

    TwoNodes() {
        asio::co_spawn(rt.io, serve_endpoint(b, answer_stream), asio::detached);
        try {
            a.emplace(home.path);
        } catch (const std::exception& e) {
            error = e.what();
            return;
        }
        vyn::net::registry::Instance bob;
        bob.node = b_node;
        bob.epoch = 1;
        snapshot["lab"].by_id["bob"].push_back(bob);
        const auto addrs = vyn::store::peer_addrs_path_in(home.path);
        std::filesystem::create_directories(addrs.parent_path());
        if (!vyn::store::peer_addr_record_at(addrs, b_node, vyn::proto::endpoint_addr_to_json(b_addr))) {
            error = "peer-addrs.json not written";
            return;
        }
        auto connected = vyn::wire::broker_connect_with_reader(broker_name, ws::unix_now_ms(),
                                                               ws::carrier_read_deadline, /*quiet=*/true);
        if (!connected) {
            error = "broker connect: " + connected.error().text();
            return;
        }
        client.emplace(std::move(*connected));
    }
    ~TwoNodes() {
        client.reset();
        a.reset();
        b.close();
    }
    std::string own() const { return a->node_id(); }
};

// Runs `step(nodes, n)` once untimed (it pays for what every later one finds
// ready, such as the contacts file), then once per iteration; the first
// failure ends the run.
template <class Step>
void run_steps(benchmark::State& state, Step step) {
    TwoNodes nodes;
    if (!nodes.error.empty()) {
        state.SkipWithError(nodes.error.c_str());
        return;
    }
    std::uint64_t n = 0;
    if (auto failed = step(nodes, ++n)) {
        state.SkipWithError(failed->c_str());
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (auto failed = step(nodes, ++n)) {
            state.SkipWithError(failed->c_str());
            break;
        }
    }
    const auto spent = std::chrono::steady_clock::now() - started;
    if (state.iterations() > 0 && quic_rtt_ns > 0) {
        const double per =
            std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
        state.counters["x_quic_rtt"] = per / quic_rtt_ns;
    }
}

void WanSend(benchmark::State& state) {
    const ws::WanSendFields fields{"bob", "alice", "a short note to the agent", std::nullopt, std::nullopt};
    run_steps(state, [&](TwoNodes& nodes, std::uint64_t n) -> std::optional<std::string> {
        const auto own = nodes.own();
        auto out = ws::wan_send_worker(*nodes.client, nodes.snapshot, own, nodes.home.path, fields,
                                       ws::op_id_text(own, n));
        if (out.kind == vyn::cli::WanSendOutcome::Kind::Delivered && out.word == "delivered" &&
            out.node == nodes.b_node)
            return std::nullopt;
        return fmt::format("send {}: outcome {} {}", n, static_cast<int>(out.kind), out.text);
    });
}

// The worker's dial alone: a fresh connection through A's broker.
void WanSendDial(benchmark::State& state) {
    run_steps(state, [](TwoNodes& nodes, std::uint64_t) -> std::optional<std::string> {
        auto dialed =
            vyn::wire::broker_net_dial(*nodes.client, vyn::proto::endpoint_addr_to_json(nodes.b_addr));
        if (!dialed) return dialed.error().text();
        return std::nullopt;
    });
}

// The exchange alone, on one connection dialed before the run.
void WanSendExchangeOnOneConnection(benchmark::State& state) {
    std::optional<vyn::net::xnode::Peer> peer;
    run_steps(state, [&](TwoNodes& nodes, std::uint64_t n) -> std::optional<std::string> {
        if (!peer) {
            auto dialed =
                vyn::wire::broker_net_dial(*nodes.client, vyn::proto::endpoint_addr_to_json(nodes.b_addr));
            if (!dialed) return dialed.error().text();
            peer = vyn::net::xnode::Peer::of(*dialed);
        }
        const vyn::net::wire::WanMessage message{
            "bob",        "alice",     "a short note to the agent", ws::op_id_text(nodes.own(), n),
            std::nullopt, std::nullopt};
        auto sent = vyn::net::xnode::wan_send(*nodes.client, *peer, message);
        if (!sent) return sent.error().text();
        if (*sent != vyn::net::xnode::WanOutcome::Delivered)
            return std::string(vyn::net::xnode::wan_outcome_name(*sent));
        return std::nullopt;
    });
}

}  // namespace

BENCHMARK(QuicStreamRoundTrip)->UseRealTime();
BENCHMARK(QuicNewStreamExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WanSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WanSendDial)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WanSendExchangeOnOneConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
