#pragma once
// What a send to a broker-hosted endpoint asks before its delivery, asked as
// the send starts on a "daemon-probe" thread of its own while the message is
// composed: whether the daemon answers its ping, whether the target has a
// listener of its own (looked up while the ping is in flight), and a broker
// connection (made meanwhile for a target with no listener, handed over only
// once the daemon answered), so that the daemon starts serving it while the
// send still works. Each answer is for the
// one target the look-ahead was started for and is used once; a question with
// no answer under way (none started, another target, already used) is asked
// afresh by the caller. No wait goes past the probe's bound.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::wire {
class BrokerClient;
}

namespace vyn::cli {

class DeliveryLookAhead {
  public:
    DeliveryLookAhead(std::filesystem::path home, std::filesystem::path endpoint_root);
    ~DeliveryLookAhead();
    DeliveryLookAhead(const DeliveryLookAhead&) = delete;
    DeliveryLookAhead& operator=(const DeliveryLookAhead&) = delete;

    // Starts the questions for `target`; a second start while one is under
    // way does nothing.
    void start(std::string_view target);
    // Whether the daemon answers: the look-ahead's answer (waited for within
    // the probe's bound, false past it), else a probe made now.
    bool alive();
    // Whether `target` has a listener of its own, when the look-ahead asked it
    // for that target and its answer came within the bound; nothing otherwise.
    std::optional<bool> listener_of(std::string_view target);
    // The broker connection made ahead for `target`, once the ping and the
    // look-up both said the broker takes it; nothing otherwise.
    std::optional<wire::BrokerClient> broker_for(std::string_view target);

  private:
    struct Shot;
    std::shared_ptr<Shot> take_for(std::string_view target);

    const std::filesystem::path home_;
    const std::filesystem::path endpoint_root_;
    std::shared_ptr<Shot> shot_;
    bool alive_taken_ = false;
    bool listener_taken_ = false;
    bool broker_taken_ = false;
};

}  // namespace vyn::cli
