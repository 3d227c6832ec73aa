#pragma once
// A broker bound on a test socket name, its accept loop on a thread of its own,
// its diagnostic lines captured. Dropping it stops the loop, then the broker
// (which ends whatever it still hosts).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "captured_lines.hpp"
#include "lasting_stats.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::testing {

using namespace vyn::broker;

class BoundBroker {
  public:
    explicit BoundBroker(std::string_view socket_name) : name_(socket_name) {
        // Writer threads are detached and may report after the fixture is gone:
        // their sink keeps the lines alive, and the stats they count in live on.
        auto bound =
            broker_bind(name_, dir / "daemon-effects.log", nullptr,
                        BrokerBindOptions{CapturedLines::lasting_sink(lines_owner), lasting_stats()});
        if (!bound) throw std::runtime_error(bound.error());
        state = *bound;
        loop = std::async(std::launch::async, [this] { return broker_accept_loop(*state); });
    }
    ~BoundBroker() {
        broker_shutdown(*state);
        loop.wait();
        state.reset();
    }
    BoundBroker(const BoundBroker&) = delete;
    BoundBroker& operator=(const BoundBroker&) = delete;

    // A connection that has said its hello as the brain.
    Stream client() {
        auto s = transport_connect(name_);
        if (!s) throw std::runtime_error(s.error().text());
        if (!send_hello(*s, Role::Brain)) throw std::runtime_error("hello");
        return std::move(*s);
    }

    ScratchDir dir;
    std::shared_ptr<CapturedLines> lines_owner = std::make_shared<CapturedLines>();
    CapturedLines& lines = *lines_owner;
    std::shared_ptr<BrokerState> state;
    std::future<std::expected<void, IoError>> loop;

  private:
    std::string name_;
};

inline void send(const Stream& s, std::string kind, Json payload) {
    ASSERT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
}

// The next frame, loosely bounded (30 s).
inline Envelope next(const Stream& s) {
    auto frame = read_frame(s, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!frame) throw std::runtime_error(frame.error().text());
    return std::move(*frame);
}

// The next frame of `kind`, skipping others (output, lifecycle of other requests).
inline Envelope next_of(const Stream& s, std::string_view kind) {
    for (;;) {
        auto frame = read_frame(s, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (!frame) throw std::runtime_error(fmt::format("waiting for {}: {}", kind, frame.error().text()));
        if (frame->kind == kind) return std::move(*frame);
    }
}

// Frames up to and including the first of `kind`.
inline std::vector<Envelope> until(const Stream& s, std::string_view kind) {
    std::vector<Envelope> frames;
    for (;;) {
        frames.push_back(next(s));
        if (frames.back().kind == kind) return frames;
    }
}

}  // namespace vyn::testing
