#pragma once
// The QUIC endpoint's operations as Asio asynchronous operations, for the
// coroutines of the network host and for tests:
//
//     auto chunk = co_await quic::async_read_chunk(rx, 65'536, asio::use_awaitable);
//
// This header includes Asio: include it only from the .cpp files that run
// such coroutines, never from a widely included header.
//
// Each operation completes through the handler's associated executor (else the
// endpoint's io_context), never inline, and honours per-operation
// cancellation: raced against a timer with `||`, the loser completes at once
// as cancelled and leaves the stream or connection as it was. The objects an
// operation names (endpoint, connection, stream) must live until it starts.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net::quic {

namespace detail {

// Holds an operation's CancelOp for the cancellation slot, which is connected
// before the operation starts (so a completion on another thread can never
// race the slot's assignment) and may fire before the CancelOp exists.
class CancelCell {
  public:
    void set(CancelOp op) {
        std::lock_guard lock(mutex_);
        op_ = std::move(op);
        if (requested_) (*op_)();
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (op_) (*op_)();
    }

  private:
    std::mutex mutex_;
    std::optional<CancelOp> op_;
    bool requested_ = false;
};

template <class Result, class Token, class Start>
auto async_op(asio::io_context& io, Token&& token, Start start) {
    return asio::async_initiate<Token, void(Result)>(
        [&io](auto handler, Start start) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler, io.get_executor()));
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::shared_ptr<CancelCell> cell;
            if (slot.is_connected()) {
                cell = std::make_shared<CancelCell>();
                slot.assign([cell](asio::cancellation_type) { cell->cancel(); });
            }
            CancelOp op =
                start([handler = std::move(handler), work = std::move(work)](Result result) mutable {
                    auto ex = work.get_executor();
                    // The completion continues the endpoint's work: deferred, it
                    // runs on this thread next rather than waking another.
                    asio::defer(ex, [handler = std::move(handler), result = std::move(result),
                                     work = std::move(work)]() mutable {
                        asio::get_associated_cancellation_slot(handler).clear();
                        std::move(handler)(std::move(result));
                    });
                });
            if (cell) cell->set(std::move(op));
        },
        token, std::move(start));
}

}  // namespace detail

// The strand that owns the endpoint's sockets, connections and streams. A
// coroutine that only drives this endpoint's streams runs cheapest on it: its
// operations then start and complete without passing to another strand.
asio::strand<asio::io_context::executor_type> endpoint_strand(const Endpoint& endpoint);

// The next connection through its handshake; none once the endpoint is closed.
template <class Token>
auto async_accept(const Endpoint& endpoint, Token&& token) {
    return detail::async_op<std::optional<Connection>>(
        endpoint.context(), std::forward<Token>(token),
        [endpoint](auto done) { return endpoint.accept(std::move(done)); });
}

// Dials `peer` under one protocol; `Connect` ("connect failed: ...") when the
// handshake fails, the peer's identity is not the one dialled, or the
// endpoint closes. No time-out of its own: bound it at the caller.
template <class Token>
auto endpoint_connect(const Endpoint& endpoint, EndpointAddr peer, std::string alpn, Token&& token) {
    return detail::async_op<std::expected<Connection, NetEndpointError>>(
        endpoint.context(), std::forward<Token>(token),
        [endpoint, peer = std::move(peer), alpn = std::move(alpn)](auto done) mutable {
            return endpoint.connect(std::move(peer), std::move(alpn), std::move(done));
        });
}

// The addresses the endpoint's discovery finds for a bare id.
template <class Token>
auto async_resolve(const Endpoint& endpoint, const proto::NodePublicKey& id, Token&& token) {
    return detail::async_op<EndpointAddr>(endpoint.context(), std::forward<Token>(token),
                                          [endpoint, id](auto done) {
                                              endpoint_resolve(endpoint, id, std::move(done));
                                              return CancelOp();
                                          });
}

// Whether the endpoint's relay holds an allocation, waiting up to `bound`
// for one (endpoint_relay_wait).
template <class Token>
auto async_relay_wait(const Endpoint& endpoint, std::chrono::milliseconds bound, Token&& token) {
    return detail::async_op<bool>(endpoint.context(), std::forward<Token>(token), [endpoint, bound](auto done) {
        return endpoint_relay_wait(endpoint, bound, std::move(done));
    });
}

template <class Token>
auto async_open_bi(const Connection& conn, Token&& token) {
    return detail::async_op<std::expected<BiStream, StreamError>>(
        conn.context(), std::forward<Token>(token),
        [conn](auto done) { return conn.open_bi(std::move(done)); });
}

template <class Token>
auto async_accept_bi(const Connection& conn, Token&& token) {
    return detail::async_op<std::expected<BiStream, StreamError>>(
        conn.context(), std::forward<Token>(token),
        [conn](auto done) { return conn.accept_bi(std::move(done)); });
}

// The cause the connection ended with; none when cancelled.
template <class Token>
auto async_closed(const Connection& conn, Token&& token) {
    return detail::async_op<std::optional<ConnectionError>>(
        conn.context(), std::forward<Token>(token),
        [conn](auto done) { return conn.closed(std::move(done)); });
}

// `data` must stay valid until the operation completes.
template <class Token>
auto async_write_all(SendStream& tx, std::span<const std::uint8_t> data, Token&& token) {
    return detail::async_op<std::expected<void, StreamError>>(
        tx.context(), std::forward<Token>(token),
        [tx = &tx, data](auto done) { return tx->write_all(data, std::move(done)); });
}

template <class Token>
auto async_finish(SendStream& tx, Token&& token) {
    return detail::async_op<std::expected<void, StreamError>>(
        tx.context(), std::forward<Token>(token),
        [tx = &tx](auto done) { return tx->finish(std::move(done)); });
}

template <class Token>
auto async_read_chunk(RecvStream& rx, std::size_t max, Token&& token) {
    return detail::async_op<std::expected<std::optional<Bytes>, StreamError>>(
        rx.context(), std::forward<Token>(token),
        [rx = &rx, max](auto done) { return rx->read_chunk(max, std::move(done)); });
}

template <class Token>
auto async_read_exact(RecvStream& rx, std::size_t n, Token&& token) {
    return detail::async_op<std::expected<Bytes, StreamError>>(
        rx.context(), std::forward<Token>(token),
        [rx = &rx, n](auto done) { return rx->read_exact(n, std::move(done)); });
}

template <class Token>
auto async_read_to_end(RecvStream& rx, std::size_t limit, Token&& token) {
    return detail::async_op<std::expected<Bytes, StreamError>>(
        rx.context(), std::forward<Token>(token),
        [rx = &rx, limit](auto done) { return rx->read_to_end(limit, std::move(done)); });
}

// Runs `body` on `ex` and blocks the calling thread (never one of `ex`'s own)
// until it ends, giving its value or rethrowing what escaped it; a runtime
// that goes before the body ends throws std::future_error. Use it, not
// `asio::use_future`: that token completes through Asio's system executor,
// whose first use starts a pool of two threads per core in the process.
template <class Executor, class T>
T spawn_wait(const Executor& ex, asio::awaitable<T> body) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(body),
                   asio::bind_executor(ex, [promise = std::move(promise)](std::exception_ptr e, T value) mutable {
                       if (e)
                           promise.set_exception(e);
                       else
                           promise.set_value(std::move(value));
                   }));
    return future.get();
}

}  // namespace vyn::net::quic
