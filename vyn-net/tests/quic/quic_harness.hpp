#pragma once
// Shared pieces of the QUIC tests: a two-thread runtime like the network
// host's, endpoints on 127.0.0.1 with fresh node keys, an echo server, a
// proxy that loses datagrams, and a way to run a coroutine from a test with a
// bound on its time.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyn/net/quic/async.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::quic::testing {

using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline constexpr const char* net_alpn = "vyn-core/net/0";
inline constexpr const char* pair_alpn = "vyn-core/pair/0";

// An io_context run by two threads. Declare it before the endpoints, so they
// close (and complete what they hold) while it still runs.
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
        // A seed proof's hook pool lets go of this context's executor after its last answer.
        seed_proof_pool_calls_wait(io);
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `work` on a strand of its own and waits for its result; a run past
    // `bound` fails the test (and throws, leaving the coroutine to the endpoints' close).
    template <class T>
    T run(awaitable<T> work, std::chrono::seconds bound = 30s) {
        auto done = asio::co_spawn(asio::make_strand(io), std::move(work), asio::use_future);
        if (done.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("coroutine timed out");
        return done.get();
    }
    std::future<void> spawn(awaitable<void> work) {
        return asio::co_spawn(asio::make_strand(io), std::move(work), asio::use_future);
    }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline EndpointConfig config_for(const proto::NodeSigningKey& key,
                                 std::vector<std::string> alpns = {net_alpn}) {
    EndpointConfig c;
    c.secret = key.seed();
    c.alpns = std::move(alpns);
    c.local_addrs = {sys::SocketAddr::v4(127, 0, 0, 1, 0)};
    return c;
}

inline Endpoint bind_endpoint(asio::io_context& io, EndpointConfig config) {
    auto ep = endpoint_bind_local(io, std::move(config));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
}

inline EndpointAddr addr_of(const Endpoint& ep) {
    return EndpointAddr{endpoint_public_key(ep), endpoint_local_addrs(ep)};
}

// A connection from `from` to `to` on the main protocol, none when it fails.
inline std::optional<Connection> connect_on(Runtime& rt, Endpoint from, EndpointAddr to) {
    return rt.run([](Endpoint ep, EndpointAddr addr) -> awaitable<std::optional<Connection>> {
        auto c = co_await endpoint_connect(ep, addr, net_alpn, use_awaitable);
        if (!c) co_return std::nullopt;
        co_return *c;
    }(std::move(from), std::move(to)));
}

// Closes the endpoints it holds when the test ends, however it ends.
struct Closer {
    std::vector<Endpoint> endpoints;
    ~Closer() {
        for (auto& e : endpoints)
            e.close();
    }
};

inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 12)) & 0xFF);
    return b;
}

inline Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Echoes one stream back to its sender and finishes it.
inline awaitable<void> echo_stream(BiStream bi) {
    for (;;) {
        auto chunk = co_await async_read_chunk(bi.recv, 65'536, use_awaitable);
        if (!chunk || !*chunk) break;
        if (!co_await async_write_all(bi.send, **chunk, use_awaitable)) co_return;
    }
    co_await async_finish(bi.send, use_awaitable);
}

inline awaitable<void> echo_connection(Connection conn) {
    for (;;) {
        auto bi = co_await async_accept_bi(conn, use_awaitable);
        if (!bi) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*bi)), asio::detached);
    }
}

// Accepts connections until the endpoint closes and echoes all their streams.
inline awaitable<void> echo_server(Endpoint ep) {
    for (;;) {
        auto conn = co_await async_accept(ep, use_awaitable);
        if (!conn) co_return;
        asio::co_spawn(asio::make_strand(ep.context()), echo_connection(*conn), asio::detached);
    }
}

// Writes `data` on a fresh stream, finishes, and reads the whole answer while writing.
inline awaitable<std::expected<Bytes, std::string>> echo_round(const Connection& conn, const Bytes& data) {
    auto bi = co_await async_open_bi(conn, use_awaitable);
    if (!bi) co_return std::unexpected("open_bi: " + bi.error().text());
    auto writer = [](SendStream& tx, const Bytes& d) -> awaitable<std::string> {
        if (auto w = co_await async_write_all(tx, d, use_awaitable); !w)
            co_return "write: " + w.error().text();
        if (auto f = co_await async_finish(tx, use_awaitable); !f) co_return "finish: " + f.error().text();
        co_return "";
    };
    auto reader = [](RecvStream& rx, std::size_t limit) -> awaitable<std::expected<Bytes, StreamError>> {
        co_return co_await async_read_to_end(rx, limit, use_awaitable);
    };
    auto [w, r] = co_await (writer(bi->send, data) && reader(bi->recv, data.size() + 1));
    if (!w.empty()) co_return std::unexpected(w);
    if (!r) co_return std::unexpected("read: " + r.error().text());
    co_return std::move(*r);
}

// Stands between one client and one server and forwards their datagrams,
// dropping some (or all, once cut) and holding others back behind the next one.
class LossyProxy {
  public:
    LossyProxy(asio::io_context& io, const sys::SocketAddr& server, double drop, double reorder,
               unsigned seed)
        : strand_(asio::make_strand(io)),
          sock_(strand_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          server_(asio::ip::make_address(server.text().substr(0, server.text().rfind(':'))), server.port),
          drop_(drop),
          reorder_(reorder),
          rng_(seed) {
        sock_.non_blocking(true);
        receive();
    }
    ~LossyProxy() {
        asio::post(strand_, [this] { sock_.close(); });
        std::promise<void> closed;
        asio::post(strand_, [&] { closed.set_value(); });
        closed.get_future().wait();
    }
    sys::SocketAddr addr() const { return sys::SocketAddr::v4(127, 0, 0, 1, sock_.local_endpoint().port()); }
    // From now on drops this share of the datagrams (1: the path is cut).
    // What reached the proxy before goes under the share it came under, though
    // a loaded runtime has not read it yet: a cut path's last datagrams (a
    // node's close) must not pass once it is open again.
    void set_drop(double drop) {
        std::promise<void> set;
        asio::post(strand_, [&] {
            take_waiting();
            drop_ = drop;
            set.set_value();
        });
        set.get_future().wait();
    }
    // From now on lets `n` datagrams from the client through, then cuts that
    // way (the other way stays open).
    void pass_from_client(int n) {
        std::promise<void> set;
        asio::post(strand_, [&] {
            take_waiting();
            client_passes_ = n;
            set.set_value();
        });
        set.get_future().wait();
    }
    std::atomic<int> dropped{0}, reordered{0}, forwarded{0};

  private:
    // Every datagram is read on the strand, in take_waiting: one is either
    // still in the socket or already forwarded or dropped, never read and
    // waiting for its handler while the share changes.
    void receive() {
        sock_.async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
            if (ec) return;
            take_waiting();
            receive();
        });
    }
    void take_waiting() {
        for (;;) {
            asio::error_code ec;
            asio::ip::udp::endpoint from;
            const auto n = sock_.receive_from(asio::buffer(buf_), from, 0, ec);
            if (ec) return;
            if (from != server_) client_ = from;
            const auto to = from == server_ ? client_ : std::optional(server_);
            if (to) forward(Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)), *to);
        }
    }
    void forward(Bytes datagram, const asio::ip::udp::endpoint& to) {
        if (to == server_ && client_passes_ >= 0) {
            if (client_passes_ == 0) {
                ++dropped;
                return;
            }
            --client_passes_;
        }
        std::uniform_real_distribution<double> roll(0, 1);
        if (roll(rng_) < drop_) {
            ++dropped;
            return;
        }
        if (!held_ && roll(rng_) < reorder_) {
            ++reordered;
            held_ = std::pair(std::move(datagram), to);
            return;
        }
        send(datagram, to);
        if (held_) {
            send(held_->first, held_->second);
            held_.reset();
        }
    }
    void send(const Bytes& d, const asio::ip::udp::endpoint& to) {
        asio::error_code ec;
        sock_.send_to(asio::buffer(d), to, 0, ec);
        ++forwarded;
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket sock_;
    asio::ip::udp::endpoint server_;
    std::optional<asio::ip::udp::endpoint> client_;
    std::array<std::uint8_t, 65'536> buf_{};
    std::optional<std::pair<Bytes, asio::ip::udp::endpoint>> held_;
    double drop_, reorder_;
    int client_passes_ = -1;  // none: no such cut
    std::mt19937 rng_;
};

// Waits on the coroutine's executor, for tests that must let time pass.
inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// Checks `f` every 5 ms until it holds or `bound` has passed. Not a template:
// a coroutine frame holding a test's lambda would have no linkage, which GCC
// refuses in a header (-Wsubobject-linkage) once tests share a unity batch.
inline awaitable<bool> eventually(std::function<bool()> f, std::chrono::milliseconds bound = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

}  // namespace vyn::net::quic::testing
