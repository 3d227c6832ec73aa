#pragma once
// The receiving end of every peer operation. The network host accepts each
// inbound stream and pins its first line; the dispatcher, on a thread of the
// brain, asks the broker for the streams it holds as soon as one brings its
// first chunk or its end (every poll interval at the latest while a worker
// runs or a retry waits, which brings retries as they come due; the broker's
// longest wait when nothing can come due), and hands each due stream to a
// worker kept with its broker connection (at most 8 at once). The worker reads the
// opener, classifies it and hands the stream to the handler of its kind; its
// report decides the stream's row (done, or a retry later) and whether the
// breaker opens because the broker's subscriber seats are exhausted.
//
//     auto env = DispatchEnv{broker_socket, dispatch_paths_in(home), handlers};
//     std::thread([env, stop] { dispatch_main(env, stop); }).detach();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "vyn/brain/dispatch/stream_kind.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::wire {
struct WanMessage;
struct WanReply;
struct AnswerRecord;
struct AnswerReply;
}  // namespace vyn::net::wire

namespace vyn::brain::dispatch {

class MessageTurns;

using Clock = std::chrono::steady_clock;

struct DispatchPaths {
    std::filesystem::path endpoint_root;
    std::filesystem::path releases;     // home/releases
    std::filesystem::path scratch_net;  // home/scratch/net
};
DispatchPaths dispatch_paths_in(const std::filesystem::path& home);

// ---- The hand-off table -------------------------------------------------------------

// What every handler of a stream gets: the worker's own broker client, the
// stream, the peer node the handshake proved (never a record's claim), the
// opener and the paths.
struct StreamCall {
    wire::BrokerClient& client;
    std::uint64_t stream_id = 0;
    std::string peer;
    std::uint64_t floor_seq = 0;
    bool finished = false;
    const nlohmann::ordered_json& opener;
    const DispatchPaths& paths;
    // The opener's own bytes (its line feed left off) when the broker had
    // pinned them: a feed may serve that first record before it reads the
    // stream, which then repeats it.
    std::optional<std::string_view> first_line = std::nullopt;
};
// A handler returns the stream's outcome itself.
using StreamHandler = std::function<DispatchOutcome(StreamCall&)>;

// How a same-node fork ended, as the fork feed words its reply.
struct ForkDone {
    enum class Kind { Forked, NoSource, Taken, NoSubnet, BadRequest, Failed } kind = Kind::Failed;
    std::string text;  // Taken, BadRequest, Failed
};

struct DispatchHandlers {
    // The message receiver: one outcome word per message. It may hand its
    // reply to `answer` as soon as the message is kept, before the bookkeeping
    // that follows; the reply it returns is sent when it did not. Empty: WanMsg
    // streams are not served.
    using WanAnswer = std::function<void(const net::wire::WanReply&)>;
    std::function<net::wire::WanReply(const net::wire::WanMessage&, std::string_view peer,
                                      const std::filesystem::path& endpoint_root, const WanAnswer& answer)>
        wan_receive;
    // The same-node fork (source, new id, subnet, now in seconds). Empty: Fork
    // streams are not served.
    std::function<ForkDone(std::string_view source, std::string_view new_id, std::string_view subnet,
                           std::uint64_t now_s)>
        fork_endpoint;
    // The knock answer intake; nothing means no reply for that record. Empty:
    // Answer streams are not served.
    std::function<std::optional<net::wire::AnswerReply>(const net::wire::AnswerRecord&, std::string_view peer)>
        answer_intake;
    // Tells a code's target that it was redeemed (target, redeemer label, peer
    // node as the hint). Empty: a knock notice in this node's store
    // (redeem_notice_post).
    std::function<std::expected<void, std::string>(std::string_view target, std::string_view sender,
                                                   std::string_view hint_node)>
        knock_notice;
    // The kinds served elsewhere (Sync, Update, Notif, Registry, Attach, Rest,
    // ShellLink, ServeProbe, DigestPull, Seal, Web). A kind without an entry
    // ends Failed ("{kind} streams are not served by this build").
    std::map<StreamKind, StreamHandler> served;
};

// "{kind} streams are not served by this build"
std::string not_served_text(StreamKind kind);

// ---- Test valves --------------------------------------------------------------------

// Armed from the environment once per process for the real loop; a test
// builds its own.
struct DispatchValves {
    std::atomic<bool> transient_once{false};
    std::atomic<bool> seat_blocked_once{false};
    std::atomic<std::uint64_t> registry_seat_blocked{0};
};
std::shared_ptr<DispatchValves> dispatch_valves_from_env();

// ---- Rows, breaker, retry rule ----------------------------------------------------

struct StreamRow {
    enum class State : std::uint8_t { InFlight, Done, Retry } state = State::Done;
    std::uint32_t attempt = 0;  // InFlight
    std::uint32_t strikes = 0;  // Retry
    Clock::time_point at{};     // Retry
};

inline constexpr std::uint32_t strike_budget = 3;
inline constexpr std::size_t max_workers = 8;

struct NextRow {
    StreamRow row;
    bool retire = false;
};
NextRow next_row_state(const DispatchOutcome& outcome, std::optional<StreamKind> kind, std::uint32_t attempt,
                       Clock::time_point now, std::chrono::milliseconds window);

// "subscriber busy", "replay halted" or "lease canceled" in the text.
bool is_busy_failure(std::string_view text);
// 500 ms × 2^(attempt − 1), and 500 ms for attempt 0.
std::chrono::milliseconds retry_delay(std::uint32_t attempt);

class DispatchBreaker {
  public:
    bool open(Clock::time_point now) const;
    // min(2 s × 2^trips, 30 s); then trips + 1 and open until now + window.
    std::chrono::milliseconds trip(Clock::time_point now);
    void reset();
    std::uint32_t trips() const;

  private:
    mutable std::mutex mu_;
    std::optional<Clock::time_point> open_until_;
    std::uint32_t trips_ = 0;
};

std::string dispatch_event_line(std::uint64_t gen, std::uint64_t stream, std::optional<StreamKind> family,
                                std::uint32_t attempt, std::uint64_t conn, std::string_view event,
                                std::string_view detail);

// ---- The loop --------------------------------------------------------------------

struct DispatchEnv {
    std::string broker_socket;
    DispatchPaths paths;
    std::shared_ptr<const DispatchHandlers> handlers;
    std::shared_ptr<DispatchValves> valves;  // none: the environment's
    std::chrono::milliseconds poll{100};
    // How long a settled loop lets the broker hold its wait for news (the
    // broker holds it no longer than its own bound).
    std::chrono::milliseconds settled_wait = proto::limits::net_streams_wait;
    // Diagnostic lines; empty: standard error.
    std::function<void(std::string_view)> log;
};

// Up to 300 attempts, 10 ms apart. The client waits for each event no longer
// than the peer wire's reply wait, so a peer that goes quiet without finishing
// ends its feed (Failed, retried under the strike rule) instead of holding
// one of the eight workers for ever.
std::expected<wire::BrokerClient, std::string> connect_broker_patiently(std::string_view socket_name);

// A kept polled connection, for a worker that reads it on its own thread
// (no reader thread); the same patience and read deadline.
std::expected<wire::BrokerClient, std::string> connect_broker_kept(std::string_view socket_name);

// How long a worker beyond the first stays without a stream to serve.
inline constexpr std::chrono::seconds worker_linger{10};

// The threads that serve the streams, kept from one stream to the next with a
// broker connection each, so that a message costs neither a thread's start
// nor a connection. A job finding no idle worker starts one (the eight-worker
// bound is the loop's, and an attach gives its place back, so the pool may
// hold more); the first worker stays for the pool's life, the others leave
// after `worker_linger` idle. The drop waits for the jobs running.
class WorkerPool {
  public:
    // The job's broker connection, kept by its worker: empty for the job to
    // make, and left empty by a job that found it broken.
    using Job = std::function<void(std::optional<wire::BrokerClient>& link)>;
    WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();
    void submit(Job job);
    // The workers alive now.
    std::size_t threads() const;

  private:
    struct Worker {
        std::jthread thread;
        bool keeper = false;
        bool done = false;  // under mu_: the thread is leaving
    };
    void work(Worker& self);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::list<Worker> workers_;
    std::size_t idle_ = 0;
    bool keeper_ = false;
    bool stopping_ = false;
};

// Returns only when the stop flag is seen set (success) or the broker fails it.
// Without a pool, on one of its own, which it drops as it returns.
std::expected<void, std::string> dispatch_loop(const DispatchEnv& env, const std::atomic<bool>& stop);
std::expected<void, std::string> dispatch_loop(const DispatchEnv& env, const std::atomic<bool>& stop,
                                               WorkerPool& pool);
// The dispatcher thread's body: the loop, and its "DISPATCH_LOOP_FAIL:" line.
// Returns whether the loop ended in failure.
bool dispatch_main(const DispatchEnv& env, const std::atomic<bool>& stop);
bool dispatch_main(const DispatchEnv& env, const std::atomic<bool>& stop, WorkerPool& pool);
// dispatch_main again after each failure, 1 s doubling to 30 s, until stopped.
void dispatch_supervise(const DispatchEnv& env, const std::atomic<bool>& stop);

// One worker's whole serving of a stream, without the loop's bookkeeping.
// `attach_serving` runs once an attach is about to be served: an attachment
// lasts as long as its viewer, so it gives back its place among the eight
// workers, or a ninth viewer, and every other peer operation, would wait for
// one of them to leave.
// `turns`, when given, holds a message back until the earlier streams of its
// node have been handed on (message_turns.hpp); the caller enters the stream
// before and leaves it after. `opener_b64`, the first line as the listing
// carried it, spares the worker the broker's "net-stream-opener".
WorkerReport dispatch_worker(const DispatchEnv& env, DispatchValves& valves, std::uint64_t stream_id,
                             std::string_view peer, std::uint64_t floor_seq, bool finished,
                             const std::function<void()>& attach_serving = {}, MessageTurns* turns = nullptr,
                             const std::optional<std::string>& opener_b64 = std::nullopt);
// The same on a worker's kept connection `link` (made when empty, emptied
// when the serving left it unfit for the next stream).
WorkerReport dispatch_worker(const DispatchEnv& env, DispatchValves& valves, std::optional<wire::BrokerClient>& link,
                             std::uint64_t stream_id, std::string_view peer, std::uint64_t floor_seq, bool finished,
                             const std::function<void()>& attach_serving = {}, MessageTurns* turns = nullptr,
                             const std::optional<std::string>& opener_b64 = std::nullopt);

}  // namespace vyn::brain::dispatch
