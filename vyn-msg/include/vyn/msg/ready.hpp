// The ready agent: `vyn ready <ID> [--once] [--subnet <NAME>]` turns the calling
// process into a self-registered endpoint (a perch with a record, the readiness
// marker and a listener) and prints every message that reaches the id, from
// the spool backlog first, then live from the listener and the spool, as EVENT
// text on standard output. The command handler parses the arguments and calls
// run_ready; the lower calls serve callers that drive a perch themselves.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/msg/listener.hpp"
#include "vyn/msg/wire.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/sqlite.hpp"

namespace vyn::msg {

// How long one receive on a ready agent's listener waits.
inline constexpr std::chrono::milliseconds ready_poll{200};

// A registered perch and its listener, owned by the command. Dropping one that
// is not released removes the readiness marker and the registry row.
class ReadySession {
  public:
    ReadySession(MsgListener listener, std::string id, store::Path endpoint_dir,
                 std::vector<MsgFrame> backlog);
    ReadySession(ReadySession&& other) noexcept;
    ReadySession& operator=(ReadySession&&) = delete;
    ReadySession(const ReadySession&) = delete;
    ReadySession& operator=(const ReadySession&) = delete;
    ~ReadySession();

    MsgListener listener;
    std::string id;
    store::Path endpoint_dir;
    std::vector<MsgFrame> backlog;  // drained at start, oldest first
    bool released = false;
    // The spool connection the polls share, opened at the first poll.
    std::optional<store::Database> spool;
};

// Registers the perch of `id` under the home's endpoint root: record (state
// "ready_agent"), home subnet, readiness marker, session log line, listener,
// and the claim of the spooled backlog (every undelivered message that is not
// deferred). The error is the text printed after "READY_FAIL:{id}: ".
std::expected<ReadySession, std::string> msg_ready(std::string_view id,
                                                   std::optional<std::string_view> subnet);

// One receive on the listener, waiting at most 200 ms.
std::optional<MsgFrame> ready_recv(ReadySession& ready);
// Claims every undelivered, not deferred message of the endpoint's spool; a
// failed claim gives none.
std::vector<MsgFrame> ready_poll_spool(ReadySession& ready);

// Releases the perch without losing mail: the readiness marker goes first (new
// senders then spool instead of connecting), then the registry row; every
// connection already waiting on the listener is still read, and the spool is
// claimed once more. Returns what was taken on the way, oldest first, for the
// caller to print. The record stays, so later mail is spooled for the next
// `vyn ready`. A released session is not released again.
std::vector<MsgFrame> ready_release(ReadySession& ready);

// ---- the command ----

struct ReadyOptions {
    std::string id;
    bool once = false;
    std::optional<std::string> subnet;  // --subnet
    // Writes one status line ("READY:{id}") on standard error; the command
    // line's outcome-line printer (styled on a terminal). Default: plain.
    std::function<void(std::string_view)> status_line;
    // Ends the endless loop (without --once) at the next pass; the command
    // passes none and runs until the process is ended.
    std::stop_token stop;
};

// The whole command: "READY_FAIL:{id}: {error}" and 1 when registration
// fails; else advertise-now, the "READY:{id}" status line, the backlog, then
// every message as it comes (with `once`: one receive and one spool claim,
// the release, advertise-now again, and 0). Messages are written to standard
// output as EVENT lines (EVENT-PART lines above 400 bytes), flushed per
// message; control characters show as visible escapes when standard output is
// a terminal.
int run_ready(const ReadyOptions& options);

// The lines one received message prints as (recipient = the ready id).
std::vector<std::string> ready_message_lines(std::string_view recipient, const MsgFrame& frame);

// The refusal of the reserved engine-room id, or none for any other id.
std::optional<std::string> engine_room_refusal(std::string_view id);

}  // namespace vyn::msg
