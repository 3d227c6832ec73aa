#include "vyn/cli/send/look_ahead.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "vyn/cli/send/services.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli {

using namespace std::chrono_literals;

struct DeliveryLookAhead::Shot {
    std::mutex mu;
    std::condition_variable cv;
    std::string target;
    std::chrono::steady_clock::time_point until;
    std::optional<bool> listener;
    std::optional<bool> alive;
    bool broker_done = false;
    std::optional<wire::BrokerClient> broker;

    // Waits within the bound for `have`; false past it.
    template <class Have>
    bool wait(std::unique_lock<std::mutex>& lock, Have have) {
        return cv.wait_until(lock, until, have);
    }
};

DeliveryLookAhead::DeliveryLookAhead(std::filesystem::path home, std::filesystem::path endpoint_root)
    : home_(std::move(home)), endpoint_root_(std::move(endpoint_root)) {}

DeliveryLookAhead::~DeliveryLookAhead() = default;

void DeliveryLookAhead::start(std::string_view target) {
    if (shot_ && !alive_taken_) return;
    auto shot = std::make_shared<Shot>();
    shot->target = std::string(target);
    shot->until = std::chrono::steady_clock::now() + daemon::probe_bound;
    try {
        std::thread([shot, root = endpoint_root_,
                     seed = daemon::daemon_socket_name_in(home_, daemon::DaemonSocket::Seed),
                     broker = daemon::daemon_socket_name_in(home_, daemon::DaemonSocket::Broker)] {
            sys::set_thread_name("daemon-probe");
            // The ping goes out first; the registry is read and the broker
            // connected to while the daemon answers it, and the connection is
            // handed over only once the daemon did. The read's own deadline
            // ends the thread soon after the waiter gave up.
            bool alive = false;
            std::optional<wire::BrokerClient> client;
            {
                auto stream = daemon::seed_connect(seed);
                const bool sent = stream && wire::write_frame(*stream, wire::envelope_new("ping")).has_value();
                const bool listener = msg::endpoint_has_listener_in(shot->target, root);
                {
                    std::lock_guard lock(shot->mu);
                    shot->listener = listener;
                    shot->cv.notify_all();
                }
                // Connected ahead, the daemon starts serving the connection
                // while the message is composed; the delivery only writes its
                // request.
                if (sent && !listener)
                    if (auto made = msg::broker_connect_for_delivery(broker, since_epoch_now()))
                        client.emplace(std::move(*made));
                if (sent) {
                    auto reply = wire::read_frame(*stream, shot->until + 1s);
                    alive = reply && reply->kind == "pong";
                }
            }
            if (!alive) client.reset();
            std::lock_guard lock(shot->mu);
            shot->alive = alive;
            shot->broker = std::move(client);
            shot->broker_done = true;
            shot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        shot_.reset();
        return;  // no thread to be had: each question is asked when it comes
    }
    shot_ = std::move(shot);
    alive_taken_ = listener_taken_ = broker_taken_ = false;
}

std::shared_ptr<DeliveryLookAhead::Shot> DeliveryLookAhead::take_for(std::string_view target) {
    if (!shot_ || shot_->target != target) return nullptr;
    return shot_;
}

bool DeliveryLookAhead::alive() {
    if (!shot_ || std::exchange(alive_taken_, true)) return daemon::daemon_probe_alive_in(home_);
    auto shot = shot_;
    std::unique_lock lock(shot->mu);
    return shot->wait(lock, [&] { return shot->alive.has_value(); }) && *shot->alive;
}

std::optional<bool> DeliveryLookAhead::listener_of(std::string_view target) {
    auto shot = take_for(target);
    if (!shot || std::exchange(listener_taken_, true)) return std::nullopt;
    std::unique_lock lock(shot->mu);
    if (!shot->wait(lock, [&] { return shot->listener.has_value(); })) return std::nullopt;
    return shot->listener;
}

std::optional<wire::BrokerClient> DeliveryLookAhead::broker_for(std::string_view target) {
    auto shot = take_for(target);
    if (!shot || std::exchange(broker_taken_, true)) return std::nullopt;
    std::unique_lock lock(shot->mu);
    if (!shot->wait(lock, [&] { return shot->broker_done; })) return std::nullopt;
    return std::exchange(shot->broker, std::nullopt);
}

}  // namespace vyn::cli
