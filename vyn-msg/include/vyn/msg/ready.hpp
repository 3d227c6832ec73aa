// The ready agent: `vyn ready <ID> [--once] [--subnet <NAME>]` turns the calling
// process into a self-registered endpoint (a perch with a record, the readiness
// marker and a listener) and prints every message that reaches the id, from
// the spool backlog first, then live from the listener and the spool, as EVENT
// text on standard output. The command handler parses the arguments and calls
// run_ready; the lower calls serve callers that drive a perch themselves.
//
// A message counts as delivered only once it is written out. Spooled messages
// are claimed as held by this process and settled after their write; a live
// sender gets its receipt after the write, or, when the write has to wait for
// the reader, once the message is stored in the spool as held. What a process
// held when it died goes back to the spool at the next claim, and SIGTERM or
// SIGINT end the command after it has given back what it did not write.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "vyn/msg/listener.hpp"
#include "vyn/msg/wire.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/sqlite.hpp"

namespace vyn::msg {

// How long one receive on a ready agent's listener waits.
inline constexpr std::chrono::milliseconds ready_poll{200};

// One message the agent has taken and not yet written out.
struct Inbound {
    MsgFrame frame;
    // The spool row this agent holds for it; 0 while it is not in the spool.
    std::int64_t row = 0;
    // It came live: its row, if it gets one, is kept only until it is written.
    bool live = false;
    // A live message's sender, still waiting for its receipt.
    std::optional<PendingReceipt> receipt;
};

// A registered perch and its listener, owned by the command. Dropping one
// settles what it wrote out and gives back the rest of what it holds; one that
// is not released also loses its readiness marker and registry row.
class ReadySession {
  public:
    ReadySession(MsgListener listener, std::string id, store::Path endpoint_dir);
    ReadySession(ReadySession&& other) noexcept;
    ReadySession& operator=(ReadySession&&) = delete;
    ReadySession(const ReadySession&) = delete;
    ReadySession& operator=(const ReadySession&) = delete;
    ~ReadySession();

    MsgListener listener;
    std::string id;
    store::Path endpoint_dir;
    std::vector<Inbound> backlog;  // claimed at start, oldest first
    bool released = false;
    // The spool connection the polls share, opened at the first use.
    std::optional<store::Database> spool;
    // The node's message index, held open for the session's life when there
    // is one: while a connection holds it, a sender's short-ID commit finds the
    // log's shared index valid instead of rebuilding it from the log.
    std::optional<store::Database> message_index;
    // Rows held and not yet written out; a session dropped or abandoned gives
    // them back.
    std::vector<std::int64_t> held;
    // Rows written out whose settling failed; tried again at the next settle.
    std::vector<std::int64_t> unsettled_delivered, unsettled_dropped;
    // The message ids this session has shown, the latest
    // `limits::ready_shown_ids`: a copy that comes again (a sender that gave
    // up on a live hand-off this session had taken, then spooled it) is
    // settled as shown, not shown twice.
    // Kept per sender: an id is its sender's, and another sender naming it
    // neither hides the first one's message nor pushes its ids out.
    struct ShownOf {
        std::deque<std::string> order;
        std::unordered_set<std::string> ids;
    };
    std::unordered_map<std::string, ShownOf> shown;
    std::deque<std::string> shown_senders;  // the least lately shown first
};

// Registers the perch of `id` under the home's endpoint root: record (state
// "ready_agent"), home subnet, readiness marker, session log line, listener,
// and the claim of the spooled backlog (every undelivered message that is not
// deferred, rows held by processes that are gone included), held by this
// process. The error is the text printed after "READY_FAIL:{id}: ".
std::expected<ReadySession, std::string> msg_ready(std::string_view id,
                                                   std::optional<std::string_view> subnet);

// One receive on the listener, waiting at most 200 ms: a live message whose
// sender waits for its receipt (none when that sender has already given up).
std::optional<Inbound> ready_recv(ReadySession& ready);
// The same, waiting at most `wait`: zero takes only a sender already waiting.
std::optional<Inbound> ready_recv(ReadySession& ready, std::chrono::milliseconds wait);
// Claims every undelivered, not deferred message of the endpoint's spool as
// held; a failed claim gives none.
std::vector<Inbound> ready_poll_spool(ReadySession& ready);
// Stores a live message whose sender waits as a held row and gives the
// receipt: for when writing it out must wait. False (the sender still waits)
// when the spool cannot take it.
bool ready_hold_live(ReadySession& ready, Inbound& message);
// The messages were written out: receipts are given, held rows settled.
void ready_settle(ReadySession& ready, std::span<Inbound> written);
// The messages were not written out: receipts are refused (the senders keep
// them), held rows wait in the spool again.
void ready_give_back(ReadySession& ready, std::span<Inbound> unwritten);

// Releases the perch without losing mail: the readiness marker goes first (new
// senders then spool instead of connecting), then the registry row; every
// connection already waiting on the listener is still read (each kept as a
// held row, with its receipt given), and the spool is claimed once more.
// Returns what was taken on the way, oldest first, for the caller to write out
// and settle. The record stays, so later mail is spooled for the next `vyn
// ready`. A released session is not released again.
std::vector<Inbound> ready_release(ReadySession& ready);
// Releases the perch without taking anything more: senders still waiting on
// the listener see a reset and keep their messages, and every held row goes
// back to the spool. For when nothing more can be written out.
void ready_abandon(ReadySession& ready);

// ---- the command ----

struct ReadyOptions {
    std::string id;
    bool once = false;
    std::optional<std::string> subnet;  // --subnet
    // Writes one status line ("READY:{id}") on standard error; the command
    // line's outcome-line printer (styled on a terminal). Default: plain.
    std::function<void(std::string_view)> status_line;
    // The warning lines to give on standard error before READY, once the
    // perch is registered (another node's endpoint holds the id). Empty: none.
    std::function<std::vector<std::string>(std::string_view id)> warnings;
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
// a terminal. SIGTERM or SIGINT end it even while a write waits for the
// reader: what it took and did not write goes back, and it returns 128 plus
// the signal's number. When standard output has gone, it gives everything
// back the same way and returns 0.
int run_ready(const ReadyOptions& options);

// The lines one received message prints as (recipient = the ready id).
std::vector<std::string> ready_message_lines(std::string_view recipient, const MsgFrame& frame);


}  // namespace vyn::msg
