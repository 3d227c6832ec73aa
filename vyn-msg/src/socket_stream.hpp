#pragma once
// The wire's byte source and sink over a connected socket, every call bounded
// by one deadline. Private to the listener and the live sender.

#include "vyn/msg/wire.hpp"
#include "vyn/sys/tcp_loopback.hpp"

namespace vyn::msg {

class SocketSource final : public ByteSource {
  public:
    SocketSource(int fd, sys::Deadline deadline) : fd_(fd), deadline_(deadline) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> into) override {
        return sys::socket_read(fd_, into, deadline_);
    }

  private:
    int fd_;
    sys::Deadline deadline_;
};

// Holds the length and the payload and sends both in one call at the flush, so
// the frame leaves as one segment: two separate small writes would meet Nagle's
// algorithm and the peer's delayed acknowledgement. It keeps views of what it
// was given, which frame_write keeps alive until its flush.
class SocketSink final : public ByteSink {
  public:
    SocketSink(int fd, sys::Deadline deadline) : fd_(fd), deadline_(deadline) {}
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        if (held_ == 2) {
            if (auto r = flush(); !r) return std::unexpected(r.error());
        }
        parts_[held_++] = bytes;
        return bytes.size();
    }
    std::expected<void, std::error_code> flush() override {
        if (held_ == 0) return {};
        auto r = sys::socket_write_all_until(
            fd_, parts_[0], held_ == 2 ? parts_[1] : std::span<const std::byte>{}, deadline_);
        held_ = 0;
        return r;
    }

  private:
    int fd_;
    sys::Deadline deadline_;
    std::span<const std::byte> parts_[2];
    int held_ = 0;
};

}  // namespace vyn::msg
