#pragma once
// The session broker's one shared state: its listener and server, the sessions
// table, the effect journal, the set-once slots of the network host, service hub
// and brain supervisor, and the small tables of the bring-up and pairing
// handlers. Every connection thread of the broker holds it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

#include "vyn/broker/admit_ticket.hpp"
#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/effect_journal.hpp"
#include "vyn/broker/session_state.hpp"
#include "vyn/wire/broker_status_records.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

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

struct CoordinatorImage {
    std::string version;
    std::uint64_t generation = 0;
};

struct SpawnClaim {
    std::uint64_t generation = 0;
    SteadyTime started;  // when `phase` began
    std::string phase = "gate_claimed";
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

    // The one-time tickets a subscription presents to be admitted.
    AdmitTickets admission;

    std::mutex bring_up_mu;
    std::map<std::string, SteadyTime> bring_up;

    std::atomic<std::uint64_t> next_ceremony_id{1};
    std::atomic<bool> accept_stop{false};

    std::mutex scopes_mu;
    std::unordered_map<std::uint64_t, ConnectionScope> scopes;

    // Exit waiters still running: the broker's end kills every session and waits for them.
    std::mutex waiters_mu;
    std::condition_variable waiters_cv;
    std::size_t live_waiters = 0;

    BrokerState() = default;
    BrokerState(const BrokerState&) = delete;
    BrokerState& operator=(const BrokerState&) = delete;
    // Ends the connections first, then every hosted session, and waits for their exit waiters.
    ~BrokerState();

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

}  // namespace vyn::broker
