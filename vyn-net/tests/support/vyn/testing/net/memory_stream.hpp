#pragma once
// An in-memory pair of seed-proof streams: what one end writes the other
// reads, an end's finish is the other's end of stream, and dropping an end
// before its finish resets the other's reads. Each end keeps every byte it
// wrote, so a test can see what went over the wire. Blocking helpers let a
// test play a hand-written peer on one end.

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vyn/net/seedproof/proof_stream.hpp"

namespace vyn::testing::net {

using vyn::net::ProofStream;
using vyn::net::quic::Bytes;
using vyn::net::quic::Handler;
using vyn::net::quic::StreamError;

namespace detail {

inline StreamError stream_error(StreamError::Kind kind, std::size_t wanted = 0, std::size_t got = 0) {
    StreamError e;
    e.kind = kind;
    e.wanted = wanted;
    e.got = got;
    return e;
}

// One direction: bytes in flight and the reader waiting for them.
struct Pipe {
    std::mutex mutex;
    Bytes buffer;
    bool ended = false;        // the writer finished
    bool reset = false;        // the writer went away without finishing
    bool reader_gone = false;  // the reading end went away
    std::size_t wanted = 0;
    std::optional<Handler<std::expected<Bytes, StreamError>>> reader;

    // Settles the waiting reader when it can be; the handler to call outside the lock.
    std::optional<std::pair<Handler<std::expected<Bytes, StreamError>>, std::expected<Bytes, StreamError>>>
    settle_locked() {
        if (!reader) return std::nullopt;
        std::expected<Bytes, StreamError> result;
        if (buffer.size() >= wanted) {
            result = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(wanted));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(wanted));
        } else if (ended) {
            result = std::unexpected(stream_error(StreamError::Kind::UnexpectedEnd, wanted, buffer.size()));
        } else if (reset) {
            result = std::unexpected(detail::stream_error(StreamError::Kind::Reset));
        } else {
            return std::nullopt;
        }
        auto handler = std::move(*reader);
        reader.reset();
        return std::pair{std::move(handler), std::move(result)};
    }
};

}  // namespace detail

class MemoryProofStream final : public ProofStream {
  public:
    MemoryProofStream(asio::io_context& io, std::shared_ptr<detail::Pipe> in,
                      std::shared_ptr<detail::Pipe> out)
        : io_(io), in_(std::move(in)), out_(std::move(out)) {}
    ~MemoryProofStream() override {
        {
            std::lock_guard lock(in_->mutex);
            in_->reader_gone = true;
        }
        std::optional<
            std::pair<Handler<std::expected<Bytes, StreamError>>, std::expected<Bytes, StreamError>>>
            woken;
        {
            std::lock_guard lock(out_->mutex);
            if (!out_->ended) out_->reset = true;
            woken = out_->settle_locked();
        }
        if (woken) woken->first(std::move(woken->second));
    }

    void read_exact(std::size_t n, Handler<std::expected<Bytes, StreamError>> done) override {
        if (is_cancelled()) return done(std::unexpected(detail::stream_error(StreamError::Kind::Cancelled)));
        std::optional<
            std::pair<Handler<std::expected<Bytes, StreamError>>, std::expected<Bytes, StreamError>>>
            ready;
        {
            std::lock_guard lock(in_->mutex);
            in_->wanted = n;
            in_->reader = std::move(done);
            ready = in_->settle_locked();
        }
        if (ready) ready->first(std::move(ready->second));
    }

    void write_all(std::span<const std::uint8_t> data,
                   Handler<std::expected<void, StreamError>> done) override {
        if (is_cancelled()) return done(std::unexpected(detail::stream_error(StreamError::Kind::Cancelled)));
        std::optional<
            std::pair<Handler<std::expected<Bytes, StreamError>>, std::expected<Bytes, StreamError>>>
            woken;
        {
            std::lock_guard lock(out_->mutex);
            if (out_->ended) return done(std::unexpected(detail::stream_error(StreamError::Kind::Finished)));
            if (out_->reader_gone)
                return done(std::unexpected(detail::stream_error(StreamError::Kind::Stopped)));
            out_->buffer.insert(out_->buffer.end(), data.begin(), data.end());
            woken = out_->settle_locked();
        }
        {
            std::lock_guard lock(mutex_);
            written_.insert(written_.end(), data.begin(), data.end());
        }
        if (woken) woken->first(std::move(woken->second));
        done({});
    }

    void finish(Handler<std::expected<void, StreamError>> done) override {
        if (is_cancelled()) return done(std::unexpected(detail::stream_error(StreamError::Kind::Cancelled)));
        std::optional<
            std::pair<Handler<std::expected<Bytes, StreamError>>, std::expected<Bytes, StreamError>>>
            woken;
        {
            std::lock_guard lock(out_->mutex);
            out_->ended = true;
            woken = out_->settle_locked();
        }
        if (woken) woken->first(std::move(woken->second));
        done({});
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        std::optional<Handler<std::expected<Bytes, StreamError>>> pending;
        {
            std::lock_guard lock(in_->mutex);
            pending = std::move(in_->reader);
            in_->reader.reset();
        }
        if (pending) (*pending)(std::unexpected(detail::stream_error(StreamError::Kind::Cancelled)));
    }

    asio::io_context& context() const override { return io_; }

    // Every byte this end wrote so far.
    Bytes written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    bool is_cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    asio::io_context& io_;
    std::shared_ptr<detail::Pipe> in_, out_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    Bytes written_;
};

inline std::pair<std::unique_ptr<MemoryProofStream>, std::unique_ptr<MemoryProofStream>> memory_stream_pair(
    asio::io_context& io) {
    auto a_to_b = std::make_shared<detail::Pipe>();
    auto b_to_a = std::make_shared<detail::Pipe>();
    return {std::make_unique<MemoryProofStream>(io, b_to_a, a_to_b),
            std::make_unique<MemoryProofStream>(io, a_to_b, b_to_a)};
}

// ---- a hand-written peer on one end ----

inline void write_bytes(ProofStream& s, const Bytes& data) {
    std::promise<bool> done;
    s.write_all(data, [&](std::expected<void, StreamError> r) { done.set_value(r.has_value()); });
    if (!done.get_future().get()) throw std::runtime_error("memory stream write refused");
}

// Exactly n bytes, or none when the stream ends, fails, or stays silent past `wait`.
inline std::optional<Bytes> read_bytes(ProofStream& s, std::size_t n,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto got = done->get_future();
    s.read_exact(n, [done](std::expected<Bytes, StreamError> r) {
        done->set_value(r ? std::optional<Bytes>(std::move(*r)) : std::nullopt);
    });
    if (got.wait_for(wait) != std::future_status::ready) {
        s.cancel();
        return std::nullopt;
    }
    return got.get();
}

inline Bytes frame_of(const Bytes& body) {
    Bytes out;
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(len >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One frame's body, or none.
inline std::optional<Bytes> read_frame(ProofStream& s,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto prefix = read_bytes(s, 4, wait);
    if (!prefix) return std::nullopt;
    const std::uint32_t len = (std::uint32_t{(*prefix)[0]} << 24) | (std::uint32_t{(*prefix)[1]} << 16) |
                              (std::uint32_t{(*prefix)[2]} << 8) | std::uint32_t{(*prefix)[3]};
    return read_bytes(s, len, wait);
}

// A result an asynchronous operation delivers on another thread. The promise
// is shared with the handler, so the waiting test may move on (and drop the
// slot) while the delivering thread is still inside set_value.
template <class T>
struct ResultSlot {
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();

    Handler<T> handler() {
        return [p = promise](T value) { p->set_value(std::move(value)); };
    }
    T wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("the operation did not complete in time");
        return future.get();
    }
};

inline void finish(ProofStream& s) {
    std::promise<void> done;
    s.finish([&](std::expected<void, StreamError>) { done.set_value(); });
    done.get_future().get();
}

}  // namespace vyn::testing::net
