// Ring: `vyn ring <TARGET> [--from <ID>] [--timeout <T>]` sends one message to an
// endpoint on this machine and waits for the first message that comes back to
// the sender. For the wait the sender gets a one-shot perch of its own (record,
// readiness marker, listener), which ring removes again; a perch it did not
// create is never adopted, reused or deleted.
//
// The command handler resolves the sender and the caller, reads and trims
// standard input, converts --timeout and calls run_ring, which prints the
// outcome and returns the exit code. msg_ring is the same work without printing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/local_send.hpp"
#include "vyn/msg/wire.hpp"

namespace vyn::msg {

// How long one receive on ring's listener waits, and the sleep between passes.
inline constexpr std::chrono::milliseconds ring_poll{50};

// The access gate ring asks before anything is written: (target, caller
// endpoint) → admitted. A request without one admits every message.
using RingAdmit = std::function<bool(std::string_view target, const std::optional<std::string>& caller)>;

// target, from, body, the directory of the endpoint directories.
using RingDeliver =
    std::function<Delivery(std::string_view, std::string_view, std::string_view, const std::filesystem::path&)>;

struct RingRequest {
    std::string target;
    std::string from;                   // the sender; must not be empty
    std::optional<std::string> caller;  // the calling session's endpoint, for the access gate
    std::string body;                   // trimmed again here
    // The wait, in whole seconds (the command's conversion of --timeout). A
    // wait too long for the clock waits without end.
    std::uint64_t timeout_secs = 30 * 60;
    // The directory of the endpoint directories; none: the home's.
    std::optional<std::filesystem::path> registry_root;
    RingAdmit admit;
    // Hands the message over; none: msg_deliver_or_spool. The command line
    // passes its send's legs, so a session the daemon hosts has the message
    // typed into it as a send would.
    RingDeliver deliver;
};

// The sender's endpoint directory before ring creates anything.
struct PerchState {
    enum class Kind { Absent, Occupied, EmptyDir } kind = Kind::Absent;
    std::string reason;  // Occupied: "record", "spool", "unreadable perch dir", "perch content"
    // Absent, but the directory exists holding only what a send leaves under
    // its sender's id (the io-event log, its lock, the last-message records).
    bool send_leftovers = false;
    bool operator==(const PerchState&) const = default;
};

struct RingOutcome {
    enum class Kind {
        TimedOut,        // went live to the target; no reply in time
        QueuedNoReply,   // spooled for the target; no reply in time
        Refused,         // the access gate refused; nothing written
        SentToListener,  // the sender has a live perch: sent, not waited
        PerchExists,     // the sender's directory holds something: sent, not waited
        StaleDir,        // the sender's directory is empty: sent, not waited
        NoPerch,         // the target has no perch; nothing written
        EmptyMsg,        // blank body; nothing written
        Reply,           // `reply` holds the first message that came back
        PerchFailed,     // no one-shot perch could be set up: sent, cannot wait; `detail` says why
        SpoolFailed,     // the target's spool could not take the message: nothing delivered; `detail`
        InvalidSender,   // the sender id breaks the endpoint-id rule; nothing written; `detail`
    } kind = Kind::EmptyMsg;
    std::string reason;             // PerchExists
    std::filesystem::path path;     // StaleDir: the sender's directory
    bool spooled = false;           // PerchExists, StaleDir, PerchFailed: went to the target's spool
    std::optional<MsgFrame> reply;  // Reply
    std::string detail;             // PerchFailed, SpoolFailed, InvalidSender
    // Messages that reached the one-shot perch after the reply (or while it was
    // released): they stay in the sender's spool for its next `vyn ready`.
    std::uint64_t kept = 0;

    static RingOutcome of(Kind k) {
        RingOutcome out;
        out.kind = k;
        return out;
    }
    static RingOutcome replied(MsgFrame frame) {
        RingOutcome out = of(Kind::Reply);
        out.reply = std::move(frame);
        return out;
    }
    bool operator==(const RingOutcome&) const = default;
};

RingOutcome msg_ring(const RingRequest& request);

PerchState sender_perch_state(const std::filesystem::path& registry_root, std::string_view from);

// The outcome as text for tests and traces: "Reply", "TimedOut", ...
std::string_view ring_outcome_word(RingOutcome::Kind kind);

// ---- the command ----

struct RingOptions {
    std::string target;
    // --from, else the calling session's endpoint; none or empty: NO_SELF.
    std::optional<std::string> from;
    std::optional<std::string> caller;
    std::string body;
    std::uint64_t timeout_secs = 30 * 60;
    // {T} of the lines that name the wait: the amount and "m" or "s" as given ("30m", "90s").
    std::string timeout_text = "30m";
    std::optional<std::filesystem::path> registry_root;
    RingAdmit admit;
    RingDeliver deliver;
    // Writes one status line ("SENT:…", "QUEUED:…") on standard error; the
    // command line's outcome-line printer. Default: plain.
    std::function<void(std::string_view)> status_line;
};

// "NO_SELF: ring needs a sender id (--from <id> or $QAV_SESSION_ID)".
inline constexpr std::string_view ring_no_self_text =
    "NO_SELF: ring needs a sender id (--from <id> or $QAV_SESSION_ID)";

// Rings and reports: the reply as EVENT text on standard output (control
// characters escaped when it is a terminal), every other ending as its lines on
// standard error. Returns the exit code: 0 for a reply, a time-out and a send
// that does not wait; 1 for NO_SELF, EMPTY_MSG, NO_PERCH, REFUSED, a spool that
// failed and a perch that could not be set up.
int run_ring(const RingOptions& options);

// The outcome's lines and exit code, printed through `status_line` (status
// lines), standard error (the others) and standard output (the reply).
int ring_report(const RingOutcome& outcome, std::string_view target, std::string_view from,
                std::string_view timeout_text, const std::function<void(std::string_view)>& status_line);

}  // namespace vyn::msg
