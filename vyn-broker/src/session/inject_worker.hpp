#pragma once
// The inject worker's own state, shared by the lane's start (which makes it)
// and the worker (which runs it).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vyn/broker/session/translation_lane.hpp"

namespace vyn::broker {

// The messages queued for a worker. A thread runs the worker only while some
// wait (started by the send that finds none running, gone once the queue is
// empty), so an idle session holds no thread; the waits of one message's
// typing block only that session's own thread.
struct InjectQueue {
    std::mutex mu;
    std::deque<LaneMessage> items;
    bool running = false;   // a thread is taking the queue
    bool ended = false;     // the worker has ended: the lane takes no more
    bool released = false;  // every holder dropped the lane: end once the queue is empty
};

// What the worker is given, and its own state.
struct InjectWorker {
    std::string endpoint;
    std::shared_ptr<PtyInputWriter> input;
    std::shared_ptr<term::TranslationChild> child;
    std::shared_ptr<term::HoldBuffer> hold;
    std::shared_ptr<std::atomic<bool>> faulted;
    // Taken by whichever first names the lane's fault on record, before the
    // lane shows faulted: the program's end or the worker. Once the lane
    // shows faulted a sender may respawn it or record the give-up, so
    // nothing of this lane may be recorded over that.
    std::shared_ptr<std::atomic<bool>> fault_named;
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count;
    LaneSession session;
    term::Receiver<term::KeyCmd> keys;
    LaneHooks hooks;

    bool verify_echo = false;
    std::set<std::string> respooled;
    std::uint32_t strikes = 0;
    bool settle_latched = false;
    // The message being settled; the failure guard respools it.
    std::optional<std::string> in_flight;
    // The receipt its sender waits on, if one does.
    std::shared_ptr<InjectReceipt> receipt;
    // Shared with the lane: set while a handed-over message is typed.
    std::shared_ptr<std::atomic<bool>> typing_held;
    // Set before the worker shuts the program down itself: its end is then no fault.
    std::shared_ptr<std::atomic<bool>> ending;

    std::unique_ptr<InjectQueue> queued = std::make_unique<InjectQueue>();
};

}  // namespace vyn::broker
