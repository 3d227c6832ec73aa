#pragma once
// The session broker's one shared state: its listener and server, the sessions
// table, the effect journal, the set-once slots of the network host, service hub
// and brain supervisor, and the small tables of the bring-up and pairing
// handlers. Every connection thread of the broker holds it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyn/daemon/broker_conn.hpp"
#include "vyn/daemon/broker_server.hpp"
#include "vyn/daemon/broker_status_records.hpp"
#include "vyn/daemon/effect_journal.hpp"
#include "vyn/daemon/frame.hpp"
#include "vyn/daemon/input_receipts.hpp"
#include "vyn/daemon/resize_capture.hpp"

namespace vyn::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

// The broker's view of the peer network host; the network module implements it.
class NetHost {
  public:
    virtual ~NetHost() = default;
    virtual NetStatusReply status() const = 0;
    virtual void stream_unsubscribe(std::uint64_t stream_id, std::uint64_t conn_id) = 0;
    virtual std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                         bool fin) = 0;
    virtual void stream_retire(std::uint64_t stream_id) = 0;
    virtual void presence_unsubscribe(std::uint64_t conn_id) = 0;
    // Since the reactor last stamped its canary (0 when the stamp lies ahead).
    virtual std::uint64_t canary_age_ms() const = 0;
    virtual std::uint64_t active_dial_tasks() const = 0;
};

class BrainSupervisor {
  public:
    virtual ~BrainSupervisor() = default;
    virtual void request_restart() = 0;
};

class ServiceHub {
  public:
    virtual ~ServiceHub() = default;
};

// The hosted program of a session, as the broker's kill and teardown reach it.
class SessionChild {
  public:
    virtual ~SessionChild() = default;
    virtual std::expected<void, std::string> kill() = 0;
};

// A slot filled at most once and never cleared.
template <class T>
class SetOnce {
  public:
    bool set(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

// A bounded queue between a session and one writer thread. A full queue refuses;
// a closed one wakes its reader, which drains what is left and then sees the end.
template <class T>
class WriterQueue {
  public:
    explicit WriterQueue(std::size_t capacity) : capacity_(capacity) {}
    bool push(T item) {
        std::lock_guard lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        cv_.notify_one();
        return true;
    }
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
};

inline constexpr std::size_t controller_queue_capacity = 4096;
inline constexpr std::size_t viewer_queue_capacity = 256;

struct ControllerMsg {
    enum class Kind { Live, Replayed, Other } kind = Kind::Other;
    std::uint64_t seq = 0;  // Live and Replayed
    Envelope envelope;
};

// What the controller attach and its writer thread share.
struct ControllerLink {
    std::atomic<std::uint64_t> resume{0};
    // The gate admits the writer whose token is current; a new attach moves it on.
    std::atomic<std::uint64_t> gate_token{0};
    std::mutex mu;
    std::optional<SteadyTime> write_in_flight;
    std::optional<std::string> revoked_by;  // who took the session over
    bool revoked = false;
};

struct OutputChunk {
    std::uint64_t seq = 0;
    std::string bytes;
};

struct SessionState {
    std::size_t capacity = 4096;
    std::deque<OutputChunk> ring;
    std::uint64_t next_output_seq = 0;
    struct Controller {
        std::uint64_t conn_id = 0;
        std::optional<std::string> by;
        std::shared_ptr<ControllerLink> link;
        std::shared_ptr<WriterQueue<ControllerMsg>> queue;
        // The lease as the subscription gave it; 0 when the party keeps none.
        std::uint64_t gen = 0;
        std::uint64_t from_seq = 0;
        // Set for a controller on another node; absent for a local one.
        std::optional<std::string> node;
        bool seal_ceremony = false;
        std::weak_ptr<BrokerConn> conn;  // for its lifecycle lines when replaced
    };
    std::optional<Controller> controller;
    struct Viewer {
        std::uint64_t conn_id = 0;
        std::uint64_t vid = 0;
        std::shared_ptr<WriterQueue<Envelope>> queue;
        std::shared_ptr<std::atomic<bool>> evicted;
    };
    std::vector<Viewer> viewers;
    std::uint64_t next_viewer_id = 1;
    // The terminal's size and geometry epoch, and the resize in flight.
    TermGeometry geometry;
    std::optional<ResizeCapture> capture;
    // Output numbered below this was drawn for an older screen: an attach from
    // there gets a repaint instead of a replay.
    std::uint64_t repaint_point = 0;
};

// A session's state behind a lock that remembers a holder failing mid-change.
struct Session {
    explicit Session(std::size_t capacity) { state.capacity = capacity; }
    std::mutex mu;
    bool poisoned = false;  // under `mu`
    SessionState state;
};

// A held session lock. A holder that leaves by an exception poisons it.
class SessionGuard {
  public:
    SessionGuard(Session& session, std::unique_lock<std::mutex> lock)
        : session_(session), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    ~SessionGuard() {
        if (std::uncaught_exceptions() > exceptions_) session_.poisoned = true;
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    SessionState& operator*() { return session_.state; }
    SessionState* operator->() { return &session_.state; }

  private:
    Session& session_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// Locks the session's state; a poisoned lock is taken over and its output ring
// checked, a torn ring emptied with the REQ-HAZARD-BROKER-FLOOR-LOCK-POISON line.
SessionGuard session_state_lock(Session& session, const LineSink& sink, std::uint64_t session_id);
// Why a ring is torn, or none: more chunks than the capacity, a newest chunk not
// below the next sequence, or a newest chunk older than the oldest.
bool output_ring_torn(const SessionState& state);
// Releases this connection's viewer and controller slots (their writers end).
void session_detach(SessionState& state, std::uint64_t conn_id);

struct SessionRow {
    std::uint64_t id = 0;
    std::string endpoint;
    std::string adapter;
    std::optional<std::uint32_t> pid;
    SteadyTime inserted_at = std::chrono::steady_clock::now();
    std::shared_ptr<Session> session;
    std::shared_ptr<SessionChild> child;
    // The receipts of user input reported for this session (shared, locked).
    std::shared_ptr<InputReceiptStore> receipts = std::make_shared<InputReceiptStore>();
};

struct CoordinatorImage {
    std::string version;
    std::uint64_t generation = 0;
};

struct AdmitGrant {
    std::uint64_t session_id = 0;
    SteadyTime expiry;
    proto::Json grant;
};

struct SpawnClaim {
    std::uint64_t generation = 0;
    SteadyTime started;
};

// What one connection holds, undone when its read side ends.
struct ConnectionScope {
    std::vector<std::uint64_t> attached_sessions;  // may repeat
    std::vector<std::uint64_t> subscribed_streams;
    std::vector<std::uint64_t> bound_streams;  // each once
    bool presence_subscribed = false;
};

struct BrokerState {
    std::string socket_name;
    LineSink sink;  // the broker's diagnostic lines (standard error)

    std::mutex sessions_mu;
    std::unordered_map<std::uint64_t, SessionRow> sessions;
    std::unique_ptr<EffectJournal> journal;
    std::atomic<std::uint64_t> next_session_id{1};
    static constexpr std::size_t output_ring_capacity = 4096;

    SetOnce<NetHost> net_host;
    SetOnce<BrainSupervisor> brain_supervisor;
    SetOnce<ServiceHub> service_hub;

    std::mutex claims_mu;
    std::map<std::string, SpawnClaim> spawn_claims;
    std::atomic<std::uint64_t> claim_generation{0};

    std::mutex coordinator_mu;
    std::optional<CoordinatorImage> coordinator_image;

    std::mutex admit_mu;
    std::map<std::string, AdmitGrant> admit_codes;

    std::mutex bring_up_mu;
    std::map<std::string, SteadyTime> bring_up;

    std::atomic<std::uint64_t> next_ceremony_id{1};
    std::atomic<bool> accept_stop{false};

    std::mutex scopes_mu;
    std::unordered_map<std::uint64_t, ConnectionScope> scopes;

    // Last: destroyed first, so its connection threads end while the rest lives.
    std::unique_ptr<BrokerServer> server;
};

struct BrokerBindOptions {
    LineSink sink;  // empty: standard error
    ConnLifecycleStats* stats = nullptr;
};

// Listens on the broker socket, opens the effect journal and registers every
// request word's handler. The accept loop is started separately.
std::expected<std::shared_ptr<BrokerState>, std::string> broker_bind(
    std::string_view socket_name, const std::filesystem::path& journal_path,
    std::shared_ptr<NetHost> net_host, BrokerBindOptions options = {});
// Runs the accept loop on the calling thread until `broker_shutdown`.
std::expected<void, IoError> broker_accept_loop(BrokerState& broker);
void broker_shutdown(BrokerState& broker);

bool broker_attach_net_host(BrokerState& broker, std::shared_ptr<NetHost> host);
bool broker_attach_service_hub(BrokerState& broker, std::shared_ptr<ServiceHub> hub);
bool broker_attach_brain_supervisor(BrokerState& broker, std::shared_ptr<BrainSupervisor> supervisor);

// One bounded write; the outcome is not reported.
void send_envelope(BrokerConn& conn, const Envelope& envelope);
void send_error_event(BrokerConn& conn, std::string_view message);

// Process-wide controller stall evictions: count and wall milliseconds of the last.
void note_stall_evict();
std::pair<std::uint64_t, std::uint64_t> stall_counters();

// The current brain generation: a process-wide counter holding generation + 1.
std::optional<std::uint64_t> brain_generation_current();
void brain_generation_store(std::uint64_t generation);

// True when some session's controller has had one write in flight past the deadline.
bool controller_write_stalled(BrokerState& broker);

struct AttachmentState {
    std::string endpoint;
    std::size_t viewers = 0;
    std::optional<std::string> controller_by;
    bool controlled = false;
};
std::vector<AttachmentState> attachment_snapshot(BrokerState& broker);

inline std::atomic<bool>& accept_stop_flag(BrokerState& broker) {
    return broker.accept_stop;
}

// The writer threads' bodies (each runs on its own thread).
void viewer_writer(std::shared_ptr<BrokerConn> conn, std::uint64_t session_id, std::vector<Envelope> backlog,
                   std::shared_ptr<WriterQueue<Envelope>> queue, std::shared_ptr<std::atomic<bool>> evicted);

struct ControllerWriterArgs {
    std::uint64_t session_id = 0;
    std::shared_ptr<BrokerConn> conn;
    std::vector<OutputChunk> backlog;
    bool sync = false;
    std::shared_ptr<WriterQueue<ControllerMsg>> queue;
    std::shared_ptr<ControllerLink> link;
    std::uint64_t gate_token = 0;
    LineSink sink;  // empty: standard error
};
void controller_writer(ControllerWriterArgs args);

}  // namespace vyn::daemon
