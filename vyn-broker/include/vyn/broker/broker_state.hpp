#pragma once
// The session broker: its server and its features' state, bound once and held
// by every connection thread; binding registers every feature's handlers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/admit_ticket.hpp"
#include "vyn/broker/bring_up_table.hpp"
#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/broker_hosts.hpp"
#include "vyn/broker/broker_images.hpp"
#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/connection_scope.hpp"
#include "vyn/broker/effect_journal.hpp"
#include "vyn/broker/engine_room.hpp"
#include "vyn/broker/pair_meet.hpp"
#include "vyn/broker/session/session_host.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/typed_once.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

class SealCeremonyHost;

// The broker is its features' state objects side by side, each behind its own
// locks: session hosting, the bring-up table, the admit tickets, the coordinator
// image, what each connection holds, the effect journal and the hosts the daemon
// attaches. Each feature registers its own handlers on the server.
struct BrokerState {
    std::string socket_name;
    LineSink sink;  // the broker's diagnostic lines (standard error)

    BrokerHosts hosts;
    std::unique_ptr<EffectJournal> journal;
    // Destroyed after the server, before the hosts: it kills every hosted
    // program and waits for its exit waiter.
    SessionHost sessions;
    BringUpTable bring_up;
    // The one-time tickets a subscription presents to be admitted.
    AdmitTickets admission;
    // The engine room's launcher and, for tests, its clocks and alert poster.
    EngineRoomSlot engine_room;
    // For threads that outlive the request that started them (the briefing
    // presenter): they find the broker gone rather than use it after its end.
    std::weak_ptr<BrokerState> self;
    CoordinatorImageSlot coordinator_image;
    ConnectionScopes scopes;
    // Held by a window from inside a hosted session from its ring check until
    // it has joined the session it watches: two such windows opened at once
    // would each find no ring and close one together.
    std::mutex view_rings_mu;
    // The meets "pair-meet" opened, waiting for their code.
    PairMeetTable pair_meets;
    // The pending seal ceremonies and what judges and mints them (seal_ceremony_host.hpp).
    std::shared_ptr<SealCeremonyHost> seal_ceremony;
    // The wall clock input receipts are opened and answered by; tests pass their own.
    const ConnClock* receipt_clock = &system_conn_clock();
    std::atomic<bool> accept_stop{false};
    // Told the endpoint whose person's line was entered or cleared while a
    // message waited for it, so its spool is typed then; the daemon drains it.
    std::function<void(const std::string& endpoint)> line_freed;
    // The node's message-ID index, held open from the first message a sender
    // brought (the sender made the index before it came): while one
    // connection holds it, each sender's open finds the shared log index
    // built instead of rebuilding it from the log before its insert.
    struct {
        std::mutex mu;
        std::shared_ptr<void> db;
        std::atomic<bool> held{false};
    } message_index;
    // The messages typed into hosted sessions (or being typed), by id: one
    // that reaches the broker again is not typed again.
    TypedOnce typed_once;

    BrokerState() = default;
    BrokerState(const BrokerState&) = delete;
    BrokerState& operator=(const BrokerState&) = delete;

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
