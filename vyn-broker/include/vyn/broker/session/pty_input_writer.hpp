#pragma once
// A hosted session's input queue in front of its pseudo-terminal. Everything the
// broker types into a session (controller keystrokes, injected keys and text,
// settle probes) is queued here and written by one thread per session in order.
// The queue is bounded and never blocks its callers: a full queue refuses the
// write at once, and the endpoint's `input_backpressure` flag says so on disk,
// written only on the edges (first refusal, first acceptance after refusals).

#include <atomic>
#include <cstdint>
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

namespace vyn::broker {

// The evidence of one drive of the inject worker: what of its injected text and
// keys reached the terminal, and whether any of it was lost.
class DeliveryEvidence {
  public:
    struct Written {
        std::string bytes;
        std::uint8_t chunk_flag = 0;
    };
    void record(std::string bytes, std::uint8_t chunk_flag);
    void mark_broken();
    bool broken() const;
    std::vector<Written> written() const;

  private:
    mutable std::mutex mu_;
    std::vector<Written> written_;
    bool broken_ = false;
};
std::shared_ptr<DeliveryEvidence> delivery_evidence_new();

// The writer thread's account of injected writes, read by the report endpoint.
struct DeliveryBookkeeping {
    std::atomic<bool> in_flight{false};
    // An injected write failed and none has succeeded since.
    std::atomic<bool> unproven{false};
};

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

  private:
    PtyInputWriter() = default;
    friend std::shared_ptr<PtyInputWriter> pty_input_writer_new(PtyInputSink, std::string,
                                                                BackpressureRecorder);
    friend bool pty_write_record(PtyInputWriter&, PtyWrite);
    friend void pty_input_writer_close(PtyInputWriter&);

    std::shared_ptr<WriterQueue<PtyWrite>> queue_;
    std::string endpoint_;
    std::shared_ptr<DeliveryBookkeeping> bookkeeping_;
    BackpressureRecorder recorder_;
    std::atomic<bool> backpressure_{false};
};

// The queue depth from `VYN_INPUT_QUEUE_DEPTH` (above 0), else 4096.
std::size_t input_queue_depth();

// Starts the session's writer thread (detached: it ends when the queue is
// closed and drained). An empty endpoint never touches a file.
std::shared_ptr<PtyInputWriter> pty_input_writer_new(PtyInputSink sink, std::string endpoint,
                                                     BackpressureRecorder recorder = {});
// Queues one record without waiting: true when taken, false when refused.
bool pty_write_record(PtyInputWriter& writer, PtyWrite record);
bool pty_write_plain(PtyInputWriter& writer, std::string_view bytes);
// The session is over: later writes are refused without raising backpressure.
void pty_input_writer_close(PtyInputWriter& writer);
// Writes `input_backpressure` into the endpoint's InfoJson; nothing for an empty id.
void set_input_backpressure(const std::string& endpoint, bool on);

}  // namespace vyn::broker
