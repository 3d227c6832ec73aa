#pragma once
// Attaching connections to a hosted session: viewers and the controller get
// their own queue and writer thread and start from a replay of retained output
// or a repaint of the screen; output and size changes fan out to the viewers,
// evicting one that cannot keep up; a resize's capture is flushed when the
// resize ends. Every function here runs under the session's state lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/subscribe_arbitration.hpp"

namespace vyn::broker {

// Bytes that draw the session's current screen from any terminal state.
using ScreenRender = std::function<std::string()>;

// Where an attach starts: retained chunks from `from_seq`, or one repaint of the
// screen (its `seq` the latest chunk it covers), or nothing (live output only,
// or a session that has produced nothing yet).
struct AttachReplay {
    bool repaint = false;
    std::vector<OutputChunk> chunks;
};
AttachReplay attach_replay_select(const std::deque<OutputChunk>& ring, std::uint64_t next_output_seq,
                                  std::uint64_t repaint_point, std::uint64_t from_seq,
                                  const ScreenRender& render);

// A viewer's first frames: "size", then the replay or the repaint.
std::vector<Envelope> viewer_backlog(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols,
                                     const AttachReplay& replay);

// The session's size and geometry epoch.
TermGeometry session_geometry(const SessionState& state);

// Registers the connection as a viewer and starts its writer.
void viewer_attach(SessionState& state, const std::shared_ptr<BrokerConn>& conn, std::uint64_t from_seq);

struct ControllerClaim {
    std::optional<std::string> by;
    std::uint64_t gen = 0;
    std::uint64_t from_seq = 0;
    bool seal_ceremony = false;
    std::optional<std::string> node;  // a controller on another node
    bool binary = false;              // its live output goes as binary frames
};

// Makes the connection the controller and starts its writer. A previous holder
// is replaced; with `revoke_old` its lease is revoked naming the new party, so
// its writer's last frame is "displaced".
void controller_attach(SessionState& state, const std::shared_ptr<BrokerConn>& conn,
                       const ControllerClaim& claim, bool revoke_old, const LineSink& sink);

struct SubscribeResult {
    SubscribeOutcome outcome;
    SubscribeDecision decision = SubscribeDecision::Viewer;
};

// The arbitration of "subscribe" carried out: decides, attaches and logs the
// SUBSCRIBE_DECISION line.
SubscribeResult subscribe_arbitrate(SessionState& state, const std::shared_ptr<BrokerConn>& conn,
                                    const SubscribeReq& req, const std::optional<EngineRoomSeat>& engine_room,
                                    const LineSink& sink);

// "unsubscribe": a `gen` that is not the current lease's only ends viewing, so a
// stale request cannot release a newer controller.
void session_unsubscribe(SessionState& state, std::uint64_t conn_id, std::optional<std::uint64_t> gen);

// Sends one envelope to every viewer; a viewer whose queue is full or closed is
// removed and marked evicted, so its writer ends with "viewer_evicted". With
// `direct`, a viewer whose writer has nothing queued or in hand gets it on the
// caller's thread when its socket takes it at once; else it is queued.
void viewers_fan_out(SessionState& state, const Envelope& envelope, bool direct = false);

// Whether this connection holds the session's controller slot.
bool controller_holds(const SessionState& state, std::uint64_t conn_id);

// The resize transition of the session. Begin refuses while one is in flight.
// Settle: the terminal takes the new size now, and the screen model follows at
// once, so output drawn for the new size lands on a screen of that size. Commit
// and abort close the capture and replay what it held to the controller (sync
// output, in order); the commit moves the size and epoch on and sends "size"
// and a repaint to the viewers, the abort puts the screen back and repaints
// what the viewers missed.
std::expected<void, std::string> resize_transition_begin(SessionState& state, std::uint16_t rows,
                                                         std::uint16_t cols);
void resize_transition_settle(SessionState& state);
void resize_transition_commit(SessionState& state);
void resize_transition_abort(SessionState& state);

}  // namespace vyn::broker
