#pragma once
// What a sender waits on while the inject worker types its message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vyn::broker {

// The answer one queued message waits for: whether what the program typed for
// it reached the terminal. A waiter whose bound passes before the worker took
// the message up gives it up (it is never typed; the sender keeps it). One
// whose bound passes while it is being typed hands it over to a spool row it
// stored: the worker then settles that row (written out, given back, or parked
// when typed in part), so the sender never stores a second copy.
class InjectReceipt {
  public:
    using Clock = std::chrono::steady_clock;
    struct Verdict {
        bool landed = false;
        std::string reason;     // why not, when not
        bool answered = false;  // the worker's answer went to the sender
        bool begun = false;     // not settled at the bound: the worker is typing it
        // Typed in part and stopped: never to be typed again (why).
        std::optional<std::string> parked;
    };
    // What became of the worker's verdict.
    struct Settlement {
        enum class Kind { Waiter, HandedOver, Gone } kind = Kind::Gone;
        std::int64_t row = 0;  // HandedOver: the spool row that holds the message
    };
    // Run by the worker when the message has landed, while its waiter still
    // waits: true when it answered the sender itself (then the waiter does not).
    using Answer = std::function<bool()>;
    explicit InjectReceipt(Clock::time_point deadline, Answer answer = {})
        : deadline_(deadline), answer_(std::move(answer)) {}
    Clock::time_point deadline() const { return deadline_; }
    // The worker takes the message up; false once its waiter has gone.
    bool start();
    // The worker's verdict, to the waiter or to the spool row it was handed over to.
    Settlement settle(bool landed, std::string reason = {}, std::optional<std::string> parked = std::nullopt);
    // The waiter: the verdict, or at the deadline "not landed" (given up when
    // the worker had not begun; `begun` when it is typing the message).
    Verdict wait();
    // The waiter, past its bound while the message is typed, leaves it to the
    // spool row `row`: false when the verdict came first (wait() then has it).
    bool hand_over(std::int64_t row);

  private:
    enum class State { Queued, Started, Settled, Abandoned, HandedOver };
    const Clock::time_point deadline_;
    Answer answer_;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Queued;
    std::int64_t row_ = 0;
    Verdict verdict_;
};

// One message for the worker, with the receipt of a sender that waits for it.
struct LaneMessage {
    std::string text;
    std::shared_ptr<InjectReceipt> receipt;
};

}  // namespace vyn::broker
