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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/term/channel.hpp"
#include "vyn/term/keys.hpp"

namespace vyn::term {
class TranslationChild;
}

namespace vyn::broker {

class PtyInputWriter;
class DeliveryEvidence;
struct Session;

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

// The session a lane types into: its output numbering and backlog.
struct LaneSession {
    std::shared_ptr<Session> session;
    std::uint64_t session_id = 0;
};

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

// ---- the pieces of one drive, for the worker and its tests ----

enum class DriveOutcomeKind { Committed, CommitMissed, StdoutDisconnected, StdinWriteFailed };
struct DriveOutcome {
    DriveOutcomeKind kind = DriveOutcomeKind::CommitMissed;
    std::string typed;  // Committed: every text of the drive, in order
    // The terminal refused what was typed: nothing after it was typed, and
    // the message is not typed whole (why).
    std::optional<std::string> lost;
    // The program printed a line that is no key command (why): the drive
    // stops there, and the lane is faulted as for a program that ended.
    std::optional<std::string> garbled;
    // What of the drive's typing the terminal has taken.
    std::shared_ptr<DeliveryEvidence> evidence;
    // Nothing typed: the session's line holds a person's keys (person_line.hpp).
    bool persons_line = false;
    // The program sent at least one command for it.
    bool heard = false;
    // The program typed past what the message can become (why): the lane is faulted.
    std::optional<std::string> overran;
};

// One piece of a text as it is typed: its bytes and its chunk flag (0, or 1 for the last).
struct TextChunk {
    std::string_view bytes;
    std::uint8_t chunk_flag = 0;
};
// Cuts the text into consecutive pieces of `chunk` bytes, without regard for
// character boundaries; a text no longer than one chunk stays whole.
std::vector<TextChunk> text_chunks(std::string_view text, std::size_t chunk);

// The tunables as the worker reads them, at each use.
std::size_t inject_text_chunk();
std::chrono::milliseconds inject_commit_deadline();
std::chrono::milliseconds inject_settle_window();
std::chrono::milliseconds inject_echo_window();
std::uint32_t inject_miss_strike_budget();
std::uint32_t translate_respawn_budget();

// Drives one message through the program: holds the controller's input, writes
// the "event" line, types key commands until a commit or the deadline, then
// writes what was held. Typing goes at the pace the terminal takes it (a full
// input queue is waited on, never a loss); the program's commit must have been
// read from it by the deadline, which typing does not move (only the time its
// output waits unread behind what the worker has still to type), and what it
// types for one message is bounded by the message's size. With the session, a line
// longer than the terminal's line buffer is typed whole or not entered (see
// line_typing.hpp); the reason is then the outcome's `lost`.
DriveOutcome drive_translation(PtyInputWriter& input, term::HoldBuffer& hold, term::TranslationChild& child,
                               term::Receiver<term::KeyCmd>& keys, const std::string& message,
                               const LaneSession* session = nullptr);

// Whether the program showed it is ready for keys within the settle window:
// at once when the terminal (through `input`) is out of line mode, the
// program reading its keys itself; else any output it prints. (The
// cursor-position request a Windows console answers is not written on Linux,
// where a program would read it as keystrokes, and one in line mode would
// keep it in the line the message is typed into.)
bool settle_probe(const LaneSession& session, const std::string& endpoint, const LineSink& sink,
                  const PtyInputWriter* input = nullptr);

// Whether the head of the typed text came back in the terminal's output since
// `snapshot`; output with no head at all by the deadline is a miss, no output passes.
bool echo_check(const LaneSession& session, std::uint64_t snapshot, std::string_view typed);

}  // namespace vyn::broker
