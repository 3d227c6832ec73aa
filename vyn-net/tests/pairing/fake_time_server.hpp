#pragma once
// A time server on this machine's loopback for the ceremony clock's tests:
// answers every request with what `reply` builds at that moment, and counts
// the requests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/sys/udp_socket.hpp"

namespace vyn::net::testing {

// A reply of `len` bytes whose transmit seconds say `unix_secs`.
inline std::vector<std::uint8_t> sntp_reply(std::uint64_t unix_secs, std::size_t len = 48) {
    std::vector<std::uint8_t> reply(len, 0);
    reply[0] = 0x24;  // version 4, mode 4 (server)
    const std::uint64_t ntp = unix_secs + NTP_UNIX_EPOCH_DELTA;
    for (std::size_t i = 0; i < 4 && 40 + i < len; ++i) {
        reply[40 + i] = static_cast<std::uint8_t>(ntp >> (24 - 8 * i));
    }
    return reply;
}

class FakeTimeServer {
  public:
    explicit FakeTimeServer(std::function<std::vector<std::uint8_t>()> reply,
                            sys::SocketAddr bind_to = sys::SocketAddr::v4(127, 0, 0, 1, 0))
        : reply_(std::move(reply)) {
        auto socket = sys::UdpSocket::bind(bind_to);
        if (!socket) throw std::runtime_error("fake time server: " + socket.error().message());
        socket_.emplace(std::move(*socket));
        (void)socket_->set_read_timeout(std::chrono::milliseconds(20));
        addr_ = socket_->local_addr().value();
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~FakeTimeServer() {
        thread_.request_stop();
        thread_.join();
    }

    std::string address() const { return addr_.text(); }
    int requests() const { return requests_.load(); }

  private:
    void serve(std::stop_token stop) {
        std::vector<std::uint8_t> buf(512);
        while (!stop.stop_requested()) {
            auto got = socket_->receive(buf);
            if (!got) continue;
            if (got->size != 48 || buf[0] != 0x23) continue;  // not a client request
            ++requests_;
            (void)socket_->send_to(got->from, reply_());
        }
    }

    std::function<std::vector<std::uint8_t>()> reply_;
    std::optional<sys::UdpSocket> socket_;
    sys::SocketAddr addr_;
    std::atomic<int> requests_{0};
    std::jthread thread_;
};

}  // namespace vyn::net::testing
