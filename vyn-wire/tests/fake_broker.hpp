#pragma once
// A broker played by the test itself: it accepts one client, checks its hello,
// and lets the test read requests and write answers one frame at a time. Answers
// written before a request is sent are waiting for it, as late ones would be.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::testing {

using namespace vyn::wire;

class FakeBroker {
  public:
    explicit FakeBroker(std::string name = "vyn-daemon-broker-00000000000000bb.sock")
        : name_(std::move(name)) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
    }
    const std::string& name() const { return name_; }

    // Takes the connection the client has made and its hello.
    void accept() {
        auto stream = listener_->accept();
        if (!stream) throw std::runtime_error(stream.error().text());
        conn_.emplace(std::move(*stream));
        auto hello = wire::recv_hello(*conn_, Role::Brain);
        if (!hello) throw std::runtime_error(hello.error().text());
    }
    const Stream& conn() const { return *conn_; }

    Envelope next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        auto frame = read_frame(*conn_, std::chrono::steady_clock::now() + within);
        if (!frame) throw std::runtime_error(frame.error().text());
        return std::move(*frame);
    }
    // True when nothing arrives within the time.
    bool silent(std::chrono::milliseconds within = std::chrono::milliseconds(100)) {
        auto frame = wire::read_frame(*conn_, std::chrono::steady_clock::now() + within);
        return !frame && frame.error().kind == IoError::Kind::TimedOut;
    }
    void send(std::string kind, Json payload = nullptr) {
        ASSERT_TRUE(
            wire::write_frame(*conn_, wire::envelope_new(std::move(kind), std::move(payload))).has_value());
    }
    void close() { conn_->shutdown(); }

  private:
    std::string name_;
    std::optional<wire::Listener> listener_;
    std::optional<wire::Stream> conn_;
};

}  // namespace vyn::testing
