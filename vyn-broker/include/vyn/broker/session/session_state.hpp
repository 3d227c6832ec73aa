#pragma once
// A hosted session as the broker keeps it. The row is what the sessions table
// holds per session id (its program, pseudo-terminal, input queue and the shared
// state); the state, behind its own lock, is what changes while the session runs:
// the numbered output ring, the screen model, the controller and viewer slots and
// how the program ended. Lock order: the sessions table, then one session's lock;
// code that needs several sessions copies their rows out of the table first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/input_receipts.hpp"
#include "vyn/broker/session/person_line.hpp"
#include "vyn/broker/session/resize_capture.hpp"
#include "vyn/broker/session/writer_queue.hpp"
#include "vyn/term/screen.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::term {
struct Pty;
class HandedTerminal;
}

namespace vyn::broker {

class TranslationLane;

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

class PtyInputWriter;

using SteadyTime = std::chrono::steady_clock::time_point;

// The hosted program of a session, as the broker's kill and teardown reach it.
class SessionChild {
  public:
    virtual ~SessionChild() = default;
    virtual std::expected<void, std::string> kill() = 0;
    // Runs `act` while the program is not reaped yet, under the lock its
    // reaping takes, and answers true; false, running nothing, once reaped.
    virtual bool while_unreaped(const std::function<void()>& act) = 0;
};

inline constexpr std::size_t controller_queue_capacity = 4096;
inline constexpr std::size_t viewer_queue_capacity = 256;
inline constexpr std::size_t viewer_cap = 32;

struct ControllerMsg {
    enum class Kind { Live, Replayed, Other } kind = Kind::Other;
    std::uint64_t seq = 0;  // Live and Replayed
    Envelope envelope;
    // A binary frame, written instead of the envelope when not empty.
    std::string frame{};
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

// How the session's program ended; `code` is none when its status could not be read.
struct SessionExit {
    std::optional<std::int32_t> code;
};

struct SessionState {
    std::size_t capacity = 4096;
    std::deque<OutputChunk> ring;
    std::uint64_t next_output_seq = 0;
    // Notified, under the session's lock, each time a chunk joins the ring:
    // a wait for the program's next output sleeps on it instead of looking.
    std::shared_ptr<std::condition_variable> output_grew = std::make_shared<std::condition_variable>();
    struct Controller {
        std::uint64_t conn_id = 0;
        std::optional<std::string> by;
        std::shared_ptr<ControllerLink> link;
        std::shared_ptr<WriterQueue<ControllerMsg>> queue;
        // Whether its subscription declared that it hosts seal ceremonies.
        bool seal_ceremony = false;
        // The lease generation it attached with (0: none given).
        std::uint64_t gen = 0;
        // Where its output began: an exact repeat of the subscription changes nothing.
        std::uint64_t from_seq = 0;
        // Set for a controller on another node; absent for a local one.
        std::optional<std::string> node;
        // Its subscription asked for binary frames: its live output goes so.
        bool binary = false;
        // The terminal it handed over: its live output is written there, and
        // `hand_id` names the hand-over in its hand-back.
        std::shared_ptr<term::HandedTerminal> handed;
        std::uint64_t hand_id = 0;
        std::weak_ptr<BrokerConn> conn;  // for its lifecycle lines when replaced
    };
    std::optional<Controller> controller;
    struct Viewer {
        std::uint64_t conn_id = 0;
        std::uint64_t vid = 0;
        std::shared_ptr<WriterQueue<Envelope>> queue;
        std::shared_ptr<std::atomic<bool>> evicted;
        // For a live chunk written without its writer thread; none: always queued.
        std::weak_ptr<BrokerConn> conn;
    };
    std::vector<Viewer> viewers;

    // Set by `session_state_new`; a bare `Session(capacity)` leaves them empty.
    std::uint64_t session_id = 0;
    std::string endpoint;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    // The screen the output draws: the cursor answer and the repaints read it.
    std::optional<term::Screen> screen;
    // What the person's line compares the screen with (a line's first key
    // asks for its shot without the lock).
    LineShots line_shots;
    // Has the person's line look again at what was just drawn, soon, on
    // the terminals' loop (it never takes the line's lock here).
    std::function<void()> line_relook;
    // When the program last wrote, and whether a timer waits to rest the
    // screen once it has been quiet (`screen_rest`).
    std::chrono::steady_clock::time_point last_output{};
    bool rest_armed = false;
    std::uint64_t next_viewer_id = 1;
    // Set once by the exit waiter, before it sends "exit".
    std::optional<SessionExit> exit;
    // Moves on with every committed resize; captured output is tagged with it.
    std::uint64_t geometry_epoch = 0;
    // The resize in flight: its output is held here instead of going out live.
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
    // The line a person types at the program's prompt, behind its own lock:
    // the person's keys and the lane that types messages both take it.
    PersonLine person_line;
    // A line wiped with the kill key alone, which cannot reach what a program
    // left unread as it went back to whole lines (see LineTyping::wipe): the
    // next message typed while the program reads keys first sends the line
    // editor's start-of-line and kill-to-end keys. Taken by the lane.
    std::atomic<bool> line_left{false};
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

// A session's state with a screen of rows by cols and an empty ring of `capacity` chunks.
std::shared_ptr<Session> session_state_new(std::uint64_t session_id, std::size_t capacity,
                                           std::string endpoint, std::uint16_t rows, std::uint16_t cols);

// Locks the session's state; a poisoned lock is taken over and its output ring
// checked, a torn ring emptied with the REQ-HAZARD-BROKER-FLOOR-LOCK-POISON line.
SessionGuard session_state_lock(Session& session, const LineSink& sink, std::uint64_t session_id);
// Why a ring is torn, or none: more chunks than the capacity, a newest chunk not
// below the next sequence, or a newest chunk older than the oldest.
bool output_ring_torn(const SessionState& state);
// Releases this connection's viewer slots (their writers end).
void viewers_detach(SessionState& state, std::uint64_t conn_id);
// Releases this connection's viewer and controller slots (their writers end).
void session_detach(SessionState& state, std::uint64_t conn_id);

// Waits until a chunk numbered `seq` or later has been published, or `deadline`
// passes; true when one has. Takes the session's lock itself.
bool session_output_wait(Session& session, std::uint64_t seq, std::chrono::steady_clock::time_point deadline);
// The text of every retained chunk numbered `seq` or later, in order.
std::string output_text_since(const SessionState& state, std::uint64_t seq);
// The retained chunks numbered `from_seq` or later, in order.
std::vector<OutputChunk> output_chunks_since(const SessionState& state, std::uint64_t from_seq);

// Numbers a run of the program's output with the next sequence number, keeps it
// in the ring (the oldest chunk leaves beyond the capacity), draws it on the
// screen and sends "output" to the controller and to every viewer. A viewer whose
// queue is full is evicted: it gets "viewer_evicted" as its last frame. Returns
// the chunk's number.
std::uint64_t session_output_publish(SessionState& state, std::string_view bytes);
// Records how the program ended, sends "exit" to the controller and every viewer
// and closes their queues, so that their writers end after that last frame.
void session_exit_publish(SessionState& state, std::optional<std::int32_t> code);

// Who attaches as the session's controller.
struct ControllerAttach {
    std::shared_ptr<BrokerConn> conn;
    std::optional<std::string> by;  // none: a local controller
    std::uint64_t from_seq = 0;     // the retained output from here is replayed first
    bool seal_ceremony = false;
    std::uint64_t gen = 0;
    LineSink sink;  // empty: standard error
};
// Makes the controller's queue and backlog and starts its writer on a thread of
// its own. A controller already in the slot is replaced: its queue closes.
// (The subscription's attach, with its lease and revocation, is session_attach.hpp's.)
void controller_attach(SessionState& state, ControllerAttach request);

struct SessionRow {
    std::uint64_t id = 0;
    std::string endpoint;
    std::string adapter;
    std::optional<std::uint32_t> pid;
    SteadyTime inserted_at = std::chrono::steady_clock::now();
    std::shared_ptr<Session> session;
    std::shared_ptr<SessionChild> child;

    // Filled by the spawn; rows made by hand (tests, older callers) may leave them empty.
    std::shared_ptr<const term::Pty> pty;  // resize, the child behind `child`
    std::shared_ptr<PtyInputWriter> input;
    // The translation command line, program first; none without a translation binary.
    std::optional<std::vector<std::string>> translation_command;
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count;
    // The translation program a rebuild last started (translation_program_mark),
    // and whether the lane past its respawn budget has said it gave up: a mark
    // that changed since means the program was mended, and the lane is rebuilt.
    std::optional<std::string> translation_mark;
    bool translation_given_up = false;
    // The current translation lane; none without a translation binary or when it could not start.
    std::shared_ptr<TranslationLane> lane;
    std::optional<std::filesystem::path> install_dir;
    // The child's start stamp as the process table gave it at spawn.
    std::optional<std::uint64_t> recorded_start;
    // The receipts of user input reported for this session (shared, locked).
    std::shared_ptr<InputReceiptStore> receipts = std::make_shared<InputReceiptStore>();
};

// What the spawn gate reads of an existing row of its endpoint.
struct LiveSessionView {
    std::uint64_t session_id = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> recorded_start;
    bool has_adapter = false;
    std::uint64_t age_ms = 0;
};
LiveSessionView live_session_view(const SessionRow& row, SteadyTime now);

}  // namespace vyn::broker
