#pragma once
// A hosted session's translation lane: the adapter's translation program and
// the inject worker, which types each message queued for the session's
// endpoint into its pseudo-terminal, one at a time, on a thread that runs only
// while messages wait (an idle session holds none). The worker
// hands a message to the program as one "event" line, types the key commands
// it answers through the session's input queue (holding the controller's own
// keystrokes back meanwhile) and settles every miss by re-driving, respooling,
// dead-lettering or faulting the lane. A faulted lane stays in the session row
// until the endpoint-input path rebuilds it or translations are restarted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/inject_receipt.hpp"
#include "vyn/broker/session/lane_session.hpp"
#include "vyn/term/channel.hpp"
#include "vyn/term/keys.hpp"

namespace vyn::term {
class TranslationChild;
}

namespace vyn::broker {

class PtyInputWriter;

// What the lane does outside itself; the defaults write the endpoint's spool
// and InfoJson and the broker's standard error. Tests replace them.
struct LaneHooks {
    LineSink sink;
    // Puts a message back into the endpoint's spool; the error text on failure.
    std::function<std::optional<std::string>(const std::string& endpoint, const std::string& message)>
        respool;
    // Records (or clears, with none) `translation_fault` in the endpoint's InfoJson.
    std::function<void(const std::string& endpoint, std::optional<std::string> reason)> record_fault;
    // A lane rebuilt after a fault leaves that fault on record until it has
    // typed a message: a send or a listing that reads the record in between
    // sees the fault, never a health the fresh program has not shown yet.
    bool clear_fault_on_delivery = false;
};
// The hooks with every empty member filled by its default.
LaneHooks lane_hooks_or_default(LaneHooks hooks);
// The default hooks, writing their lines to `sink`.
LaneHooks lane_hooks_with_sink(LineSink sink);

struct InjectWorker;

// A shared handle: the session row keeps the current one, and the worker ends
// (shutting its program down) once every holder has dropped it and what was
// queued is typed.
class TranslationLane {
  public:
    TranslationLane(std::shared_ptr<InjectWorker> worker, std::shared_ptr<term::HoldBuffer> hold,
                    std::shared_ptr<term::TranslationChild> child, std::shared_ptr<std::atomic<bool>> faulted,
                    std::shared_ptr<std::atomic<bool>> typing_held = nullptr)
        : worker_(std::move(worker)),
          hold_(std::move(hold)),
          child_(std::move(child)),
          faulted_(std::move(faulted)),
          typing_held_(typing_held ? std::move(typing_held) : std::make_shared<std::atomic<bool>>(false)) {}

    TranslationLane(const TranslationLane&) = delete;
    TranslationLane& operator=(const TranslationLane&) = delete;
    ~TranslationLane();

    // Queues one message for the worker; false once the worker has ended.
    bool send(std::string message) const { return send(LaneMessage{std::move(message), nullptr}); }
    // Queues one message whose sender waits on `receipt` for the terminal to take it.
    bool send(std::string message, std::shared_ptr<InjectReceipt> receipt) const {
        return send(LaneMessage{std::move(message), std::move(receipt)});
    }
    bool faulted() const { return faulted_->load(std::memory_order_relaxed); }
    // The worker is typing a message that outlasted its sender's wait (kept in
    // the spool meanwhile): later messages go to the spool behind it rather
    // than wait in memory for it.
    bool typing_held() const { return typing_held_->load(std::memory_order_acquire); }
    void set_typing_held() const { typing_held_->store(true, std::memory_order_release); }
    term::HoldBuffer& hold() const { return *hold_; }
    const std::shared_ptr<term::TranslationChild>& child() const { return child_; }

  private:
    bool send(LaneMessage message) const;

    std::shared_ptr<InjectWorker> worker_;
    std::shared_ptr<term::HoldBuffer> hold_;
    std::shared_ptr<term::TranslationChild> child_;
    std::shared_ptr<std::atomic<bool>> faulted_;
    std::shared_ptr<std::atomic<bool>> typing_held_;
};

// Starts the program from its command words (no shell), writes its "init"
// line and starts the worker. None, after the TRANSLATION_SPAWN_FAILED line,
// when the program cannot be started.
std::shared_ptr<TranslationLane> translation_lane_start(
    const std::vector<std::string>& command, std::string endpoint, std::shared_ptr<PtyInputWriter> input,
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count, LaneSession session, LaneHooks hooks = {});

// Tells the program that the user typed; ignored by a faulted lane.
void translation_lane_user_typed(const TranslationLane& lane);

// Types the controller's bytes, or holds them while the worker types a message.
// The result is the input queue's answer (true also when held).
bool translation_lane_type_or_hold(const std::shared_ptr<TranslationLane>& lane, PtyInputWriter& input,
                                   std::string_view bytes);

// How a message the lane was given is stored in the endpoint's spool when it
// must be kept there (handed over while typed, or parked): the sender named by
// its EVENT wrapper, and the wrapped message itself, without its line break.
std::pair<std::string, std::string> spooled_form(std::string_view envelope);

}  // namespace vyn::broker
