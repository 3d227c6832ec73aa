#pragma once
// A broker bound on a test socket name, its accept loop on a thread of its own,
// its diagnostic lines captured. Dropping it stops the loop, then the broker
// (which ends whatever it still hosts).

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "captured_lines.hpp"
#include "lasting_stats.hpp"
#include "scratch_dir.hpp"
#include "vyn/daemon/broker_state.hpp"
#include "vyn/daemon/frame.hpp"
#include "vyn/daemon/transport.hpp"

namespace vyn::daemon::testing {

class BoundBroker {
  public:
    explicit BoundBroker(std::string_view socket_name) : name_(socket_name) {
        // Writer threads are detached and may report after the fixture is gone:
        // their sink keeps the lines alive, and the stats they count in live on.
        auto bound = broker_bind(
            name_, dir / "daemon-effects.log", nullptr,
            BrokerBindOptions{[owner = lines_owner](std::string_view line) { owner->sink()(line); },
                              lasting_stats()});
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

}  // namespace vyn::daemon::testing
