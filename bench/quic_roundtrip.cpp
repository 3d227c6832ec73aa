// Round trips over the QUIC endpoint on loopback, beside the same round trip
// as bare UDP datagrams measured in the same run:
//   - UdpEchoRoundTrip: 64 bytes out and back between two UDP sockets;
//   - QuicStreamRoundTrip: 64 bytes out and back on an open stream of an open
//     connection (the target is within 3x the UDP round trip);
//   - QuicHandshakeAndFirstRoundTrip: dial, open a stream, 64 bytes out and
//     back, with the default transport settings and with a short assumed RTT
//     (a fresh connection paces its second flight by the assumed RTT).
// Every side runs on one two-thread io_context, as the network host's does;
// each round trip is a coroutine resumed by the other side's answer. The QUIC
// coroutines run on their endpoint's strand, as a stream-driving coroutine
// should; the UDP ones on the strands of their sockets.

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <future>
#include <thread>
#include <vector>

#include "vyn/net/quic/async.hpp"

namespace quic = vyn::net::quic;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The UDP and QUIC cases share this size, so their times differ by transport and not by payload.
constexpr std::size_t message_bytes = 64;

// Owns the io_context and its two threads. The work guard keeps io.run() from returning while
// nothing is queued yet. Pending socket operations also keep it running, so a benchmark must close
// its sockets or endpoints before its Runtime goes out of scope, or the joins in the destructor
// would wait on them.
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
    // Runs `work` on a new strand, or on `s`, and waits for it.
    void run(awaitable<void> work) {
        // The future blocks the benchmark thread until the coroutine ends and rethrows anything it
        // threw. Call this from outside the io threads, since a blocked io thread could not help
        // finish the work.
        asio::co_spawn(asio::make_strand(io), std::move(work), asio::use_future).get();
    }
    void run_on(asio::strand<asio::io_context::executor_type> s, awaitable<void> work) {
        asio::co_spawn(s, std::move(work), asio::use_future).get();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

quic::Endpoint bind(asio::io_context& io, const std::vector<std::string>& alpns,
                    quic::TransportSettings settings) {
    quic::EndpointConfig c;
    // Each endpoint gets a fresh key, so server and client have different identities, and the
    // client dials the server by the public key that addr_of reads back.
    c.secret = vyn::proto::signing_key_generate().seed();
    c.alpns = alpns;
    // Port 0 lets the system pick a free port, so several endpoints can bind on loopback at once.
    c.local_addrs = {vyn::sys::SocketAddr::v4(127, 0, 0, 1, 0)};
    c.transport = settings;
    auto ep = quic::endpoint_bind_local(io, std::move(c));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
}

// Takes the stream by value because the coroutine is detached: its frame must own the stream after
// echo_connection moves on to the next accept.
awaitable<void> echo_stream(quic::BiStream bi) {
    for (;;) {
        auto chunk = co_await quic::async_read_chunk(bi.recv, 65'536, use_awaitable);
        // The outer test catches a failed read, the inner one a read without a chunk, which is
        // taken as the end of the peer's data. Both go on to finish the send side, while a failed
        // write returns without finishing.
        if (!chunk || !*chunk) break;
        if (!co_await quic::async_write_all(bi.send, **chunk, use_awaitable)) co_return;
    }
    co_await quic::async_finish(bi.send, use_awaitable);
}

awaitable<void> echo_connection(quic::Connection conn) {
    for (;;) {
        auto bi = co_await quic::async_accept_bi(conn, use_awaitable);
        if (!bi) co_return;
        // The stream coroutine inherits this coroutine's executor, which echo_server set to the
        // endpoint's strand, so all echo work of one endpoint is serialised without locks.
        asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*bi)), asio::detached);
    }
}

awaitable<void> echo_server(quic::Endpoint ep) {
    for (;;) {
        auto conn = co_await quic::async_accept(ep, use_awaitable);
        if (!conn) co_return;
        // echo_server itself is spawned on the plain io_context, so the endpoint's strand has to
        // be named here; passing on the current executor would let connection handlers run off it.
        asio::co_spawn(quic::endpoint_strand(ep), echo_connection(*conn), asio::detached);
    }
}

// Needs a bound endpoint, because the port is known only after the bind.
quic::EndpointAddr addr_of(const quic::Endpoint& ep) {
    return quic::EndpointAddr{quic::endpoint_public_key(ep), quic::endpoint_local_addrs(ep)};
}

void UdpEchoRoundTrip(benchmark::State& state) {
    Runtime rt;
    auto server_strand = asio::make_strand(rt.io);
    asio::ip::udp::socket server(server_strand,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket client(rt.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The lambda captures nothing on purpose: the lambda object dies at the end of this statement,
    // while parameters live on in the coroutine frame. The socket is passed by reference, so it
    // must outlive the echo loop.
    asio::co_spawn(
        server_strand,
        [](asio::ip::udp::socket& s) -> awaitable<void> {
            std::array<std::uint8_t, 2048> buf;
            asio::ip::udp::endpoint from;
            for (;;) {
                // as_tuple hands back the error as a value, so closing the server socket ends this
                // loop with a plain return and not an exception.
                auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                             asio::experimental::as_tuple(use_awaitable));
                if (ec) co_return;
                // Only the n received bytes go back, not the whole 2048-byte buffer, so a 64-byte
                // message costs 64 bytes each way.
                co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                                         asio::experimental::as_tuple(use_awaitable));
            }
        }(server),
        asio::detached);
    const auto to = server.local_endpoint();
    rt.run(
        [](benchmark::State& state, asio::ip::udp::socket& s, asio::ip::udp::endpoint to) -> awaitable<void> {
            std::array<std::uint8_t, message_bytes> out{};
            std::array<std::uint8_t, 2048> in;
            // The timed loop runs inside the coroutine, so an iteration is one send and one
            // receive, without the cost of spawning work or waking the benchmark thread. One
            // datagram is in flight at a time.
            for (auto _ : state) {
                co_await s.async_send_to(asio::buffer(out), to, use_awaitable);
                co_await s.async_receive(asio::buffer(in), use_awaitable);
            }
        }(state, client, to));
    client.close();
    // The client's coroutine has ended, so its socket can be closed from here. The server still
    // has a receive pending on an io thread, and sockets are not thread-safe, so its close is
    // posted to its strand. Waiting on the promise keeps the socket alive until that close has
    // run.
    std::promise<void> closed;
    asio::post(server_strand, [&] {
        server.close();
        closed.set_value();
    });
    closed.get_future().wait();
}

void QuicStreamRoundTrip(benchmark::State& state) {
    Runtime rt;
    auto server = bind(rt.io, {"vyn-core/net/0"}, quic::quic_transport_settings());
    // The client lists no ALPN because it only dials; the protocol is named in endpoint_connect
    // and must match the server's list.
    auto client = bind(rt.io, {}, quic::quic_transport_settings());
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    rt.run_on(quic::endpoint_strand(client),
              [](benchmark::State& state, quic::Endpoint ep, quic::EndpointAddr to) -> awaitable<void> {
                  // Connecting and opening the stream happen before the loop, so the handshake is
                  // not part of the timing.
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
                  for (auto _ : state) {
                      co_await quic::async_write_all(bi->send, out, use_awaitable);
                      // The echo may come back in several chunks; reading exactly 64 bytes waits
                      // for the whole answer and leaves nothing behind for the next iteration.
                      auto back = co_await quic::async_read_exact(bi->recv, message_bytes, use_awaitable);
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

void QuicHandshakeAndFirstRoundTrip(benchmark::State& state) {
    auto settings = quic::quic_transport_settings();
    // Both endpoints get the same assumed RTT in milliseconds, 333 or 10 from the registrations
    // below.
    settings.initial_rtt = std::chrono::milliseconds(state.range(0));
    Runtime rt;
    auto server = bind(rt.io, {"vyn-core/net/0"}, settings);
    auto client = bind(rt.io, {}, settings);
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    rt.run([](benchmark::State& state, quic::Endpoint ep, quic::EndpointAddr to) -> awaitable<void> {
        const quic::Bytes out(message_bytes, 0x5A);
        for (auto _ : state) {
            auto conn = co_await quic::endpoint_connect(ep, to, "vyn-core/net/0", use_awaitable);
            if (!conn) {
                state.SkipWithError(conn.error().text().c_str());
                break;
            }
            auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
            if (!bi) break;
            co_await quic::async_write_all(bi->send, out, use_awaitable);
            auto back = co_await quic::async_read_exact(bi->recv, message_bytes, use_awaitable);
            if (!back) {
                state.SkipWithError(back.error().text().c_str());
                break;
            }
            // Closing is kept out of the timing, so an iteration covers the dial, the stream open
            // and the first echo.
            state.PauseTiming();
            conn->close(0, "done");
            state.ResumeTiming();
        }
    }(state, client, addr_of(server)));
    server.close();
    client.close();
}

}  // namespace

// The work hops between io threads, so the CPU time of one thread would miss most of it; wall time
// is what a round trip costs.
BENCHMARK(UdpEchoRoundTrip)->UseRealTime();
BENCHMARK(QuicStreamRoundTrip)->UseRealTime();
BENCHMARK(QuicHandshakeAndFirstRoundTrip)->Arg(333)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
