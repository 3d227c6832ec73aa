#pragma once
// A hosted session's input queue in front of its pseudo-terminal. Everything the
// broker types into a session (controller keystrokes, injected keys and text,
// settle probes, cursor answers) goes through here in order: at once on the
// caller's thread when nothing waits ahead of it, else queued and written by
// the terminals' event loop as the terminal takes it (or, for a sink that is no
// terminal, by a writer thread of its own).
// The queue is bounded and never blocks its callers: a full queue refuses the
// write at once, and the endpoint's `input_backpressure` flag says so on disk,
// written only on the edges (first refusal, first acceptance after refusals).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/broker/session/writer_queue.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/term/pty.hpp"

namespace vyn::broker {

// Digests of the texts the inject worker typed into a session, so that a report
// of "user input" that is only the broker's own typing is told apart. Kept for a
// while after typing; while it holds `capacity` live digests it takes no more
// and says it is full (reports are then declined rather than misjudged).
class InjectedTexts {
  public:
    static constexpr std::size_t capacity = 4096;
    static constexpr std::chrono::minutes retention{10};
    void remember(std::string_view text, std::chrono::steady_clock::time_point now);
    // The text itself, or the text without its leading blanks, was typed.
    bool matches(std::string_view payload, std::chrono::steady_clock::time_point now);
    bool full(std::chrono::steady_clock::time_point now);

  private:
    void expire(std::chrono::steady_clock::time_point now);
    std::mutex mu_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, proto::Sha256Digest>> digests_;
};

class DeliveryEvidence;

// The writer thread's account of injected writes, read by the report endpoint.
struct DeliveryBookkeeping {
    std::atomic<bool> in_flight{false};
    // An injected write failed and none has succeeded since.
    std::atomic<bool> unproven{false};
    // Some of a message reached the terminal: the program took input.
    std::atomic<bool> typed{false};
    InjectedTexts texts;
    // The drive whose write is at the terminal now, for a close to fail it.
    std::mutex writing_mu;
    std::shared_ptr<DeliveryEvidence> writing;
    // Held by the worker typing a message into this terminal, whichever lane
    // it belongs to: a lane rebuilt, respawned or applied while an older
    // worker still types waits for it, so two messages never share a line.
    std::mutex typing_turn;
};

// The evidence of one drive of the inject worker: what of its injected text and
// keys reached the terminal, and whether any of it was lost. Each whole text
// written (its last chunk reached the terminal) goes to the bookkeeping's digests.
class DeliveryEvidence {
  public:
    // One write that reached the terminal: its size, not its bytes, so a long
    // message is not held twice while it is typed.
    struct Written {
        std::size_t size = 0;
        std::uint8_t chunk_flag = 0;
    };
    // One more write of this drive is queued; settled() or mark_broken() settles it.
    void queued();
    // What of a write reached the terminal. A write is settled only once all
    // of it is written and the writer let go of it, so a drive seen landed
    // has nothing left at the terminal, not even the rest of a part write.
    void record(std::string_view bytes, std::uint8_t chunk_flag, DeliveryBookkeeping* bookkeeping = nullptr);
    void settled();
    void mark_broken();
    bool broken() const;
    std::vector<Written> written() const;
    // Waits until every queued write reached the terminal: true when all did
    // and none was lost, false on a loss or at the deadline.
    bool wait_landed(std::chrono::steady_clock::time_point deadline) const;
    // The same with no deadline: the terminal takes its input at its own pace,
    // and a session that ends breaks what it had not taken.
    bool wait_landed() const;
    // Some of the drive's bytes reached the terminal.
    bool any_written() const;

  private:
    void settle_one();
    mutable std::mutex mu_;
    mutable std::condition_variable landed_;
    std::size_t pending_ = 0;
    std::vector<Written> written_;
    std::string text_;  // the text being written, up to its last chunk
    bool broken_ = false;
};
std::shared_ptr<DeliveryEvidence> delivery_evidence_new();

struct PtyWrite {
    enum Kind : std::uint8_t { Plain = 0, Probe = 1, Injected = 2 };
    enum ChunkFlag : std::uint8_t { MiddleChunk = 0, LastChunk = 1, Key = 2 };
    std::string bytes;
    std::uint8_t kind = Plain;
    std::uint8_t chunk_flag = 0;  // Injected only
    std::shared_ptr<DeliveryEvidence> evidence;

    static PtyWrite plain(std::string bytes) { return {std::move(bytes), Plain, 0, nullptr}; }
    static PtyWrite probe(std::string bytes) { return {std::move(bytes), Probe, 0, nullptr}; }
    static PtyWrite injected(std::string bytes, std::uint8_t chunk_flag,
                             std::shared_ptr<DeliveryEvidence> evidence) {
        return {std::move(bytes), Injected, chunk_flag, std::move(evidence)};
    }
};

// Writes all of the bytes to the terminal's input side.
using PtyInputSink = std::function<std::expected<void, std::error_code>(std::string_view)>;
// Writes what the terminal takes at once without waiting, and says how much.
using PtyInputTrySink = std::function<std::expected<std::size_t, std::error_code>(std::string_view)>;
// Writes the endpoint's `input_backpressure`; the default writes its InfoJson.
using BackpressureRecorder = std::function<void(const std::string& endpoint, bool on)>;

class PtyInputWriter {
  public:
    ~PtyInputWriter();
    PtyInputWriter(const PtyInputWriter&) = delete;
    PtyInputWriter& operator=(const PtyInputWriter&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    bool backpressure() const { return backpressure_.load(); }
    const std::shared_ptr<DeliveryBookkeeping>& bookkeeping() const { return bookkeeping_; }
    // Nothing queued and no writer in the terminal.
    bool idle() const { return queue_->idle(); }
    // Whether the program reads whole lines now, for a terminal that says
    // (none for a sink that is no terminal, or when the terminal cannot tell).
    std::optional<bool> reads_lines() const { return reads_lines_ ? reads_lines_() : std::nullopt; }

  private:
    PtyInputWriter() = default;
    friend std::shared_ptr<PtyInputWriter> pty_input_writer_new(PtyInputSink, std::string,
                                                                BackpressureRecorder, PtyInputTrySink,
                                                                std::function<void()>);
    friend std::shared_ptr<PtyInputWriter> pty_input_writer_for(std::shared_ptr<term::PtyWriter>, std::string);
    friend bool pty_write_queued(PtyInputWriter&, PtyWrite, bool);
    friend void pty_input_writer_close(PtyInputWriter&);

    std::shared_ptr<WriterQueue<PtyWrite>> queue_;
    PtyInputTrySink try_sink_;
    std::string endpoint_;
    std::shared_ptr<DeliveryBookkeeping> bookkeeping_;
    BackpressureRecorder recorder_;
    std::function<void()> stop_sink_;
    std::function<std::optional<bool>()> reads_lines_;
    std::atomic<bool> backpressure_{false};
};

// The queue depth from `VYN_INPUT_QUEUE_DEPTH` (above 0), else 4096.
std::size_t input_queue_depth();

// Starts the session's writer thread (detached: it ends when the queue is
// closed and drained). An empty endpoint never touches a file. With a
// `try_sink`, a plain or injected write that finds nothing queued or being
// written goes to the terminal at once on the caller's thread (an injected
// one settling its evidence there), and only what the terminal would not take
// without waiting is queued (ahead of anything later).
// `stop_sink`, called at close, ends a wait of `sink` for the terminal to take
// more (the sink then fails), so the thread ends even on a terminal nobody reads.
std::shared_ptr<PtyInputWriter> pty_input_writer_new(PtyInputSink sink, std::string endpoint,
                                                     BackpressureRecorder recorder = {},
                                                     PtyInputTrySink try_sink = {},
                                                     std::function<void()> stop_sink = {});
// The writer of a hosted session's terminal, with no thread of its own: plain
// and injected writes at once where the terminal takes them, the rest written
// from the terminals' event loop whenever the terminal has room, and a close
// that drops what is still waiting (a writer thread only when the loop cannot
// watch the terminal).
std::shared_ptr<PtyInputWriter> pty_input_writer_for(std::shared_ptr<term::PtyWriter> terminal,
                                                     std::string endpoint);
bool pty_write_queued(PtyInputWriter& writer, PtyWrite record, bool wait_for_room);
// Queues one record without waiting: true when taken, false when refused.
bool pty_write_record(PtyInputWriter& writer, PtyWrite record);
// The same, but a full queue makes the caller wait for room (the terminal
// taking what is ahead) instead of refusing: false only once the session's
// input is closed. For the inject worker, whose thread may wait.
bool pty_write_record_paced(PtyInputWriter& writer, PtyWrite record);
bool pty_write_plain(PtyInputWriter& writer, std::string_view bytes);
// The session is over: later writes are refused without raising backpressure,
// injected writes still queued or at the terminal count as lost, and a write
// the terminal is not taking is given up, so the writer thread ends.
void pty_input_writer_close(PtyInputWriter& writer);
// Writes `input_backpressure` into the endpoint's InfoJson; nothing for an empty id.
void set_input_backpressure(const std::string& endpoint, bool on);

}  // namespace vyn::broker
