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

class SocketSink final : public ByteSink {
  public:
    SocketSink(int fd, sys::Deadline deadline) : fd_(fd), deadline_(deadline) {}
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        if (auto r = sys::socket_write_all_until(fd_, bytes, {}, deadline_); !r)
            return std::unexpected(r.error());
        return bytes.size();
    }

  private:
    int fd_;
    sys::Deadline deadline_;
};

}  // namespace vyn::msg
