// The one send path of the command line (`vyn send`, and the api verbs with a
// body of their own): sender, body, caller, access gate, attachments, time to
// live, seal, short id, message text and the MSG_OUT event, then the delivery
// legs (broker, local live-or-spool, cross-node) and the one outcome line.
// Every line it prints goes to standard error.
//
// What the path needs from other parts of the system comes in `SendServices`,
// so the legs can be driven with stand-ins; `default_send_services` wires the
// real ones (send/services.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/stdin_text.hpp"
#include "vyn/cli/model/wan_send_outcome.hpp"
#include "vyn/cli/send/record.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::cli {

// A send as the command line gives it, and the body when the caller has one.
struct SendRequest : command::Send {
    std::optional<std::string> body;  // none: read standard input
};

// The exit code of a send whose delivery is not confirmed (sysexits' "temporary
// failure"): neither 0 (delivered) nor 1 (not delivered).
inline constexpr int send_exit_not_confirmed = 75;

struct SendExit {
    enum class Kind { Success, Failure, Code } kind = Kind::Success;
    int code = 0;  // Code only
    static SendExit success() { return {Kind::Success, 0}; }
    static SendExit failure() { return {Kind::Failure, 1}; }
    // A cross-node send the peer may have taken but never confirmed.
    static SendExit not_confirmed() { return {Kind::Code, send_exit_not_confirmed}; }
    bool operator==(const SendExit&) const = default;
};
int send_outcome_code(const SendExit& exit);

// The access gate's verdict on one message.
struct AccessVerdict {
    bool admitted = true;
    std::string reason;  // how it was admitted ("OwnNode", ...) or "Refused"
};

// One attachment the daemon serves for the message: its served name, link and size.
using AttachmentRef = store::AttachmentRef;

// The broker's answer for a hosted target.
using BrokerAnswer = msg::BrokerAnswer;

// How far a send's message got, for what an interrupt says of it.
enum class SendStage {
    Unsent,     // nothing is kept or delivered anywhere
    Keeping,    // being put in the spool or handed to a listener
    Kept,       // in the endpoint's spool
    Delivered,  // handed to its listener, or typed
    CrossNode,  // on its way to another node
    Said,       // the outcome line is out
};

struct SendServices {
    std::filesystem::path home;
    std::filesystem::path endpoint_root;
    std::function<std::optional<std::string>()> resolve_session_endpoint;
    std::function<std::string()> read_stdin;
    // Standard input up to `most` bytes and one more, not checked as text
    // (for a body that may be refused for its size before it is all read).
    std::function<std::string(std::size_t most)> read_stdin_up_to;
    // The endpoint's record says it is hosted, live or not: what it is sent
    // is typed, within the hosted bound.
    std::function<bool(std::string_view target)> endpoint_is_typed_into;
    std::function<std::uint64_t()> now_ms;
    std::function<AccessVerdict(std::string_view target, std::string_view surface,
                                const std::optional<std::string>& caller)>
        access_admit_message;
    // The seal token minted over the exact body, or the refusal line.
    std::function<std::expected<std::string, std::string>(
        std::string_view target, const std::optional<std::string>& caller,
        const std::optional<std::string>& subnet, std::string_view body)>
        sealed_send_command;
    // Served attachments in path order, or the refusal line; no paths: none, at once.
    std::function<std::expected<std::vector<AttachmentRef>, std::string>(
        const std::vector<std::filesystem::path>& paths, std::uint64_t ttl_ms,
        const std::optional<std::string>& owner)>
        attach_command;
    std::function<std::expected<std::string, std::string>(std::string_view target, std::string_view sender,
                                                          std::string_view body, std::uint64_t now_ms,
                                                          const std::optional<std::string>& reply_to)>
        msgid_assign;
    std::function<void(std::string_view endpoint, std::string_view kind, std::string_view peer,
                       std::string_view payload)>
        publish_io_event;
    std::function<bool()> daemon_probe_alive;
    // Told the target as the send starts, when a broker leg may follow: a
    // target whose record says the broker hosts it has the daemon probed
    // while the message is composed. Optional.
    std::function<void(std::string_view target)> delivery_ahead;
    // Read from the endpoint's own files: live, no listener of its own, and
    // controlled by the broker. Asked before the daemon is probed, so that a
    // send to a ready agent never waits on the daemon.
    std::function<bool(std::string_view target)> endpoint_is_broker_hosted;
    // Only for a target just found broker-hosted: it does not look again.
    std::function<BrokerAnswer(std::string_view target, std::string_view sender, std::string_view text,
                               bool native)>
        deliver_via_broker;
    // Once a broker leg that did not end with the message in the broker's
    // hands is over: `kept` says whether the send kept it itself (spooled or
    // handed to a listener). Until then an interrupt waits to say which.
    // Optional.
    std::function<void(bool kept)> broker_leg_settled;
    // Where the message is as a send goes on, for the line an interrupt
    // says: from its start, through its keeping (a signal then waits for the
    // answer), to kept, delivered or on its way to another node, and the
    // outcome line said (from there that line is the last word). A broker
    // leg says its own lines while it runs. Optional.
    std::function<void(std::string_view target, SendStage stage)> send_stage;
    std::function<bool(std::string_view target)> endpoint_is_idle;
    // The fault the daemon recorded for the hosted session's translation
    // program (none when it works, or when there is no record to read).
    std::function<std::optional<std::string>(std::string_view target)> translation_fault_of;
    // The line that says why an endpoint that is not running cannot start
    // (cli/send/start_blocker.hpp); none when nothing stops it. Optional.
    std::function<std::optional<std::string>(std::string_view target)> start_blocker_of;
    // The line that the queued message waits for the endpoint's next start
    // (cli/send/start_blocker.hpp); none when it runs. Optional.
    std::function<std::optional<std::string>(std::string_view target)> waits_for_start_of;
    // For a message queued for a hosted endpoint while no daemon answers:
    // starts one where a send does (not past an operator's stop), and the line
    // that says so and what the message waits for. Optional.
    std::function<std::string(std::string_view target)> daemon_down_line;
    std::function<std::uint64_t(std::string_view target)> inject_into_endpoint;
    std::function<msg::LocalSendOutcome(std::string_view target, std::string_view sender,
                                        std::string_view text, std::string_view window, bool ephemeral)>
        msg_send_local;
    std::function<WanSendOutcome(std::string_view target, std::string_view sender,
                                 const std::optional<std::string>& caller, std::string_view origin,
                                 std::string_view text)>
        wan_send_cli;
    // The warnings before a send's outcome by the plain name when the
    // endpoint is this node's and another node holds the name in a subnet of
    // this node's (where the listings show that other one).
    std::function<std::vector<std::string>(std::string_view target)> shared_name_lines;
    // The blue SENT/QUEUED line; every other line is a plain diagnostic.
    std::function<void(std::string_view)> outcome_line;
    std::function<void(std::string_view)> diagnostic_line;
};

// The real services for the resolved home; the error is the home's failure.
std::expected<SendServices, std::string> default_send_services();
// Only the delivery legs' services (broker, idle nudge), which open nothing
// ahead: what a ring's hand-over needs.
std::expected<SendServices, std::string> delivery_send_services();

SendExit send_message(const SendRequest& request, const SendServices& services);

// The refusal of a body that is no text for the receiver (it holds a NUL byte),
// naming the target; none for any other body. Send and ring both ask it.
std::optional<std::string> body_refusal(std::string_view target, std::string_view body);

// `vyn send`: the body given, else standard input; the exit code.
int send_command(SendRequest request);

// ---- pieces of the path ----

inline constexpr std::uint64_t default_ttl_ms = 2'592'000'000;  // 30 days

// Absolute, lexically normal paths of regular files, or the first refusal line.
std::expected<std::vector<std::filesystem::path>, std::string> check_attachments(
    const std::vector<std::filesystem::path>& paths);

// "SENT:bob" with " seal=<token>" when sealed, and so on; the delivery legs.
SendExit deliver_message(const SendRequest& request, std::string_view sender,
                         const std::optional<std::string>& caller, std::string_view origin,
                         std::string_view text, const std::optional<std::string>& seal_token,
                         const SendServices& services);

// The hand-over of a ring: the legs of a plain send, without its outcome line.
// A session the daemon hosts has the message typed in (the broker, else the
// spool and an idle session's nudge); any other target gets it live or spooled.
msg::Delivery deliver_for_ring(std::string_view target, std::string_view sender, std::string_view text,
                               const std::filesystem::path& endpoint_root, const SendServices& services);

}  // namespace vyn::cli
