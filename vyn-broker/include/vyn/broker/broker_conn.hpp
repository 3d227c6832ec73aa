#pragma once
// The broker's writer for one client connection: one writer at a time through a
// gate, every write bounded by a deadline that a "conn-watchdog" thread enforces
// (started by the first write the socket does not take at once),
// and a connection whose write fails or overruns is poisoned and retired for good
// so a client that stops reading never stalls anything else. Also the
// connection's activity label and its one-line diagnostics.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vyn/wire/frame.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// Where the diagnostic lines go: standard error (the daemon's log) unless a test
// or a host passes its own.
using LineSink = std::function<void(std::string_view line)>;
LineSink stderr_line_sink();
// Writes `line` to `sink`, or to standard error when no sink was given.
void sink_line(const LineSink& sink, std::string_view line);

// The clocks of the stamps and of the summary window; tests pass their own.
class ConnClock {
  public:
    virtual ~ConnClock() = default;
    virtual std::uint64_t wall_ms() const = 0;  // since the Unix epoch
    virtual std::uint64_t mono_ms() const = 0;  // monotonic, since the process's anchor
};
const ConnClock& system_conn_clock();
// Records the monotonic anchor of mono_ms; the first call wins. The daemon calls
// it before it opens any socket; otherwise the first stamp sets it.
void conn_clock_start();

enum class LifecycleMark { Start, Close };

// Counts of connection starts and closes, summarised at most once a minute.
class ConnLifecycleStats {
  public:
    explicit ConnLifecycleStats(const ConnClock& clock = system_conn_clock());
    // The process's one set ("broker-ipc").
    static ConnLifecycleStats& process();
    const ConnClock& clock() const { return clock_; }

  private:
    friend void conn_lifecycle_summary(ConnLifecycleStats&, LifecycleMark, const LineSink&);
    const ConnClock& clock_;
    std::mutex mu_;
    std::uint64_t starts_ = 0, closes_ = 0;
    std::uint64_t window_start_ms_;
};

// Counts one start or close; once 60 s have passed since the window began, writes
// the CONN_LIFECYCLE_SUMMARY line and starts a new window.
void conn_lifecycle_summary(ConnLifecycleStats& stats, LifecycleMark mark, const LineSink& sink);

// The write bound from `VYN_BRAIN_WRITE_DEADLINE_MS` (unsigned milliseconds);
// unset or not a number gives 15,000 ms. Read again for each connection.
std::chrono::milliseconds brain_write_deadline();

struct BrokerConnOptions {
    std::chrono::milliseconds bound{15'000};
    ConnLifecycleStats* stats = nullptr;  // null: the process's
    LineSink sink;                        // empty: standard error
};

// Busy: a write that may not wait found the gate taken or the socket full.
enum class CheckoutResult { Sent, Skipped, Busy };

// The largest frame a write that may not wait sends without looking for room
// first: a Unix stream socket queues a write this small as one buffer even at
// the least send buffer it allows, so it takes the frame whole or not at all.
inline constexpr std::size_t broker_conn_now_whole_bytes = 2048;

class BrokerConn {
  public:
    BrokerConn(SendHalf half, BrokerConnOptions options);
    ~BrokerConn();
    BrokerConn(const BrokerConn&) = delete;
    BrokerConn& operator=(const BrokerConn&) = delete;

    std::uint64_t id() const { return id_; }
    std::chrono::milliseconds bound() const { return bound_; }

    // Writes one envelope, from any thread; waits for the gate at most until the
    // deadline (now + bound), which also bounds the write. With a still-wanted
    // test that fails once the gate is ours, nothing is written: Skipped.
    std::expected<CheckoutResult, IoError> checkout(const Envelope& envelope,
                                                    const std::function<bool()>& still_wanted = {});
    // Writes one envelope only when that needs no wait: the gate is free and
    // the socket takes a small frame at once; else nothing is written (Busy).
    std::expected<CheckoutResult, IoError> checkout_now(const Envelope& envelope);
    // As checkout, for a frame already encoded (encode_frame's bytes, or a binary frame's).
    std::expected<CheckoutResult, IoError> checkout_encoded(std::string_view frame);
    // As checkout_now, for a frame already encoded.
    std::expected<CheckoutResult, IoError> checkout_now_encoded(std::string_view frame);
    void append_label(std::string_view word);
    void lifecycle_event(std::string_view event, std::string_view detail);
    std::string describe() const;
    // Ends the connection's use: the closing line or count, then the watchdog.
    void release();

    bool poisoned() const { return poisoned_.load(); }
    bool timed_out() const { return timed_out_.load(); }
    bool retired() const { return retired_.load(); }

    // The client's process id as the kernel recorded it at connect; none when unknown.
    std::optional<std::uint32_t> peer_pid() const;
    // The client said more, hung up, or the broker shut the socket: a long
    // wait on its behalf has nothing left to wait for.
    bool input_pending() const;
    // The descriptor the client passed with its last request that carried one
    // ("hand-terminal"); an invalid one when none came.
    sys::Fd take_received_fd() const { return pipe_->take_received(); }

  private:
    // One of `envelope` and `encoded`: a null envelope sends the encoded frame.
    std::expected<CheckoutResult, IoError> checkout_in(const Envelope* envelope, std::string_view encoded,
                                                       const std::function<bool()>& still_wanted, bool now_only);
    void poison(const std::optional<IoError>& error);
    void retire();
    void watchdog();
    void start_watchdog();
    // False when `now_only` and the socket took none of it (nothing was written).
    std::expected<bool, IoError> write_watched(const SendHalf& half, const Envelope* envelope,
                                               std::string_view encoded, std::uint64_t seq,
                                               std::chrono::steady_clock::time_point deadline, bool now_only);
    void emit(const std::string& line) const;

    const std::uint64_t id_;
    const std::chrono::milliseconds bound_;
    ConnLifecycleStats& stats_;
    LineSink sink_;
    std::shared_ptr<StreamSocket> pipe_;  // the raw handle: cancel and disconnect

    mutable std::mutex label_mu_;
    std::string label_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first_write_;  // wall_ms, mono_ms

    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    std::optional<SendHalf> gate_;

    std::mutex watch_mu_;
    std::condition_variable watch_cv_;
    struct Armed {
        std::uint64_t seq;
        std::chrono::steady_clock::time_point deadline;
    };
    std::optional<Armed> armed_;
    // When the watchdog wakes next by itself; none while it waits for an arm.
    // A write wakes it only when it must look sooner, so writes that end in
    // time cost the watchdog nothing.
    std::optional<std::chrono::steady_clock::time_point> watch_until_;
    bool stop_ = false;
    bool watchdog_tried_ = false;  // under the watch lock
    std::uint64_t write_seq_ = 0;  // under the gate lock

    std::mutex retired_mu_;
    std::optional<SendHalf> retired_half_;

    std::atomic<bool> poisoned_{false}, timed_out_{false}, retired_{false}, released_{false};
    std::thread watchdog_;
};

// Opens the writer of an accepted connection; its watchdog starts with the
// first write that has to wait.
std::shared_ptr<BrokerConn> conn_open(SendHalf half, BrokerConnOptions options);
inline std::expected<CheckoutResult, IoError> conn_checkout(BrokerConn& conn, const Envelope& envelope,
                                                            const std::function<bool()>& still_wanted = {}) {
    return conn.checkout(envelope, still_wanted);
}
inline void conn_append_label(BrokerConn& conn, std::string_view word) {
    conn.append_label(word);
}
inline void conn_lifecycle_event(BrokerConn& conn, std::string_view event, std::string_view detail) {
    conn.lifecycle_event(event, detail);
}
inline std::string conn_describe(const BrokerConn& conn) {
    return conn.describe();
}
inline void conn_release(BrokerConn& conn) {
    conn.release();
}

}  // namespace vyn::broker
