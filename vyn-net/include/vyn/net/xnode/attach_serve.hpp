#pragma once
// The live attach server: a peer's `vyn rc` watches, controls or takes over
// the terminal of an endpoint hosted here. Run by the brain's dispatch worker
// on an Attach stream: it admits each request on "RC_VIEW" (viewer) or
// "RC_ATTACH" (control, take), subscribes to the hosted session through the
// broker, and relays until the attach ends: output, sizes, exits,
// displacement, seal-ceremony prompts and input-path questions to the peer;
// input, resizes, ceremony codes and input-path answers to the broker. A
// controller that falls behind the broker's ring resumes once where its output
// broke off; falling behind again at the same point ends it with a notice.
//
// A peer admitted for one terminal never reaches another: a request's
// session number is used only when the broker lists that session under the
// stream's endpoint. An admit `code` is passed to the broker and never logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/net/attach/attach_record.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode {

struct AttachOutcome {
    enum class Kind { Refused, Exited, Detached, Displaced } kind = Kind::Refused;
    std::optional<std::int32_t> code;  // Exited
    bool operator==(const AttachOutcome&) const = default;
};
// "Refused", "Exited(Some(0))", "Exited(None)", "Detached", "Displaced".
std::string attach_outcome_debug(const AttachOutcome& outcome);

struct AttachError {
    enum class Kind { Io, ControllerIrrecoverablyBehind } kind = Kind::Io;
    vyn::wire::IoError io;   // Io
    std::uint64_t floor = 0;  // ControllerIrrecoverablyBehind: the seq no longer in the ring
    // The I/O error's text, or "controller fell irrecoverably behind the live ring at seq {floor}
    // (dropped frames rolled out of the ring)".
    std::string text() const;
};

// The rest transitions an attach asks for: the wake when a controller goes
// live, the controller-gone event when a live controller's attach ends.
enum class AttachRestEvent { Wake, ControllerGone };

struct AttachServeEnv {
    std::string broker_socket;  // for the sending connection
    // Empty: no transition is asked for. Its failure is not the attach's.
    std::function<void(std::string_view endpoint, AttachRestEvent event)> rest_event;
    // Trace lines; empty: standard error.
    std::function<void(std::string_view line)> log;
    // The least time between two viewer resubscriptions after evictions.
    std::chrono::milliseconds viewer_resubscribe_gap{200};
};

// "RC_VIEW" for a viewer, "RC_ATTACH" for control and take.
std::string_view attach_surface_for_intent(attach::AttachIntent intent);
// The broker client's report of an output number beyond the expected one.
bool is_output_gap_error(const vyn::wire::IoError& error);
// The built-in client policy table, in its order.
const std::vector<attach::AttachClientPolicy>& attach_client_policies();
// The rows that apply to a client attaching with an intent, in table order.
std::vector<attach::AttachClientPolicy> attach_policies_for(const attach::AttachClientIdentity& client,
                                                            attach::AttachIntent intent);
// The 80 bytes written as the last output of a controller that fell behind for good.
std::string_view attach_behind_notice();

// The id of the first session the broker lists for the endpoint.
std::expected<std::optional<std::uint64_t>, vyn::wire::IoError> session_for_endpoint(
    vyn::wire::BrokerClient& client, std::string_view endpoint);

// Serves one Attach stream. `serving` is the worker's connection, on which the
// stream's and the session's events arrive; `endpoint` is the stream's
// endpoint, `by` the peer node the handshake proved; `resolved` the session
// found for the endpoint, when the stream named it; `first` the stream's
// first record when it read as one.
std::expected<AttachOutcome, AttachError> attach_serve(vyn::wire::BrokerClient& serving, const AttachServeEnv& env,
                                                       std::uint64_t stream_id, std::string_view endpoint,
                                                       std::string_view by, std::uint64_t from_seq,
                                                       std::optional<std::uint64_t> resolved,
                                                       const std::optional<attach::AttachRecord>& first);

// The dispatcher's side of an Attach stream: finds the stream's endpoint and
// session from its opener (its "endpoint_id", else its "session_id") in the
// broker's session list, and runs the attach server. A stream that names no
// hosted session is finished with no record. The result is the worker's note.
std::expected<std::string, AttachError> attach_stream_serve(vyn::wire::BrokerClient& serving,
                                                            const AttachServeEnv& env, std::uint64_t stream_id,
                                                            std::string_view peer, std::uint64_t floor_seq,
                                                            const nlohmann::ordered_json& opener);

// A local attach served in the attaching process itself, on its own broker
// connection: the admission and relaying a served stream gets, without the
// loopback stream and the brain's worker between the terminal and the
// session (each of them a thread hop per key and per echo). The records for
// the attaching side queue up in the order the stream would carry them, as
// records: none is written as a line only to be parsed again in this process.
// The connection outlives it.
class LocalAttach {
  public:
    LocalAttach(vyn::wire::BrokerClient& client, AttachServeEnv env, std::string endpoint, std::string by,
                std::uint64_t session);
    ~LocalAttach();
    LocalAttach(const LocalAttach&) = delete;
    LocalAttach& operator=(const LocalAttach&) = delete;

    // Admits and subscribes the request; a refusal finishes the attach.
    std::expected<void, AttachError> open(const attach::Request& request);
    // Relays one broker event, waiting until `until` at most: TimedOut then,
    // also when the client's waker ended the wait. Any other error finishes it.
    std::expected<void, AttachError> step(vyn::wire::Deadline until);
    // A record of the attaching side: input, a resize, a ceremony code, an answer.
    std::expected<void, AttachError> from_client(const attach::AttachRecord& record);
    // What the person typed, as an input record would carry it once decoded:
    // the attaching process has the bytes, and nothing crosses a wire here.
    std::expected<void, AttachError> typed(std::string_view bytes, std::uint64_t op_id);
    // The attaching side leaves; input typed before the subscription was
    // answered is delivered first, the answer awaited until `until`.
    void client_end(vyn::wire::Deadline until);
    // A chunk of output waiting as bytes; it comes before the records queued
    // with it, and its bytes stay valid until the next step.
    struct Chunk {
        std::uint64_t seq = 0;
        std::string_view bytes;
    };
    std::optional<Chunk> take_output();
    // The records queued for the attaching side, emptied.
    std::vector<attach::AttachRecord> take_records();
    // Whether output, records or a hand-back wait.
    bool has_records() const;
    // The controller's terminal handed to the broker: offered only to a
    // binary controller of this node; `judged`, the bytes that bring it back.
    // Each hand-over ends with one hand-back, taken here.
    bool hand_offered() const;
    std::expected<void, vyn::wire::IoError> hand(int terminal_fd, std::uint64_t hand_id, std::uint64_t next_seq,
                                                 std::string_view judged, bool paste_brackets);
    std::expected<void, vyn::wire::IoError> take_back(std::uint64_t hand_id);
    std::optional<vyn::wire::HandedBackEvent> take_handed_back();
    // Whether the attach is over; its last record is among those queued.
    bool finished() const;
    std::optional<AttachOutcome> outcome() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// ---- The `vyn rc` client's writers: one record each, the stream left open ----

// Opens the stream (with `stamp`, the broker journals the open under it) and writes the request.

std::expected<std::uint64_t, vyn::wire::IoError> attach_open(
    vyn::wire::BrokerClient& client, std::uint64_t conn_id, vyn::wire::StreamLifetime lifetime,
    std::uint64_t session_id, std::uint64_t from_seq, attach::AttachIntent intent,
    std::optional<std::string> endpoint_id, std::optional<std::string> code, bool seal_ceremony,
    std::optional<attach::AttachClientIdentity> client_identity,
    std::optional<vyn::wire::OpStamp> stamp = std::nullopt);
std::expected<void, vyn::wire::IoError> attach_send_input(vyn::wire::BrokerClient& client, std::uint64_t stream_id,
                                                          std::string_view bytes, std::uint64_t op_id);
std::expected<void, vyn::wire::IoError> attach_send_resize(vyn::wire::BrokerClient& client, std::uint64_t stream_id,
                                                           std::uint16_t rows, std::uint16_t cols);
struct AttachEnrollment {
    std::string pubkey_hex;
    std::string backend_kind;
};
std::expected<void, vyn::wire::IoError> attach_send_seal_code(vyn::wire::BrokerClient& client,
                                                              std::uint64_t stream_id, std::uint64_t ceremony_id,
                                                              std::optional<std::string> code,
                                                              std::optional<std::string> signature_hex,
                                                              std::optional<AttachEnrollment> enrollment);

}  // namespace vyn::net::xnode
