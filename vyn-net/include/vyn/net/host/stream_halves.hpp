#pragma once
// The two halves of a registered stream. A stream to a peer has QUIC halves;
// a stream a node opens to itself has loopback halves, the two ends of an
// in-process byte pipe, so that the brain treats both alike.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net::host {

// What a loopback pipe holds before its writer waits for the reader.
inline constexpr std::size_t loopback_pipe_bytes = 65'536;

// One direction of an in-process byte stream. The writer waits while the pipe
// is full; the reader is told when there is something to take, on the
// writer's thread, and takes it without waiting, so no thread sits on a pipe.
class LoopbackPipe {
  public:
    // False once the reading end has gone (nothing more is read).
    bool write(std::string_view bytes, std::chrono::milliseconds bound);
    void shutdown_write();
    // Up to `max` bytes; none while the pipe is empty and open, an empty
    // result at the writer's end.
    std::optional<std::string> try_read(std::size_t max);
    // The reading end goes: a waiting writer fails.
    void close_read();
    // Runs after each write and at the writer's end, outside the lock; set
    // once, before anything is written.
    void on_readable(std::function<void()> readable);

  private:
    void tell_reader();
    std::mutex mu_;
    std::condition_variable cv_;
    std::string buffer_;
    bool write_closed_ = false;
    bool read_closed_ = false;
    std::function<void()> readable_;
};

// The reading end of a pipe; dropping it tells the writer.
class LoopbackRecv {
  public:
    explicit LoopbackRecv(std::shared_ptr<LoopbackPipe> pipe) : pipe_(std::move(pipe)) {}
    LoopbackRecv(LoopbackRecv&&) = default;
    LoopbackRecv& operator=(LoopbackRecv&&) = default;
    ~LoopbackRecv();
    std::optional<std::string> try_read(std::size_t max) { return pipe_->try_read(max); }
    void on_readable(std::function<void()> readable) { pipe_->on_readable(std::move(readable)); }

  private:
    std::shared_ptr<LoopbackPipe> pipe_;
};

struct LoopbackPair {
    // Each side's halves: what one writes the other reads.
    std::shared_ptr<LoopbackPipe> a_send, b_send;
};
LoopbackPair loopback_pair_new();

using SendHalf = std::variant<quic::SendStream, std::shared_ptr<LoopbackPipe>>;
using RecvHalf = std::variant<quic::RecvStream, LoopbackRecv>;

// Writes all of `bytes`: in full to the QUIC stream, or in full into the pipe.
// Waits at most `bound`. Never call it on a thread of the stream's runtime.
std::expected<void, std::string> send_write_all(SendHalf& send, std::string_view bytes,
                                                std::chrono::milliseconds bound);
// Ends the sending direction: finishes the QUIC stream (an already finished
// or reset one is an error), or shuts the pipe's writing end.
std::expected<void, std::string> send_finish(SendHalf& send, std::chrono::milliseconds bound);
// send_write_all then send_finish, with the QUIC stream's end in the packet of
// its last bytes.
std::expected<void, std::string> send_write_finish(SendHalf& send, std::string_view bytes,
                                                   std::chrono::milliseconds bound);

}  // namespace vyn::net::host
