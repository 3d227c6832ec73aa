#pragma once
// The records of a shell link stream: a node acts on a hosted shell that an
// endpoint of another node owns: relink it, run one of its operations (cmd)
// or write a payload into one of its drive slots (drive). The requester
// writes one `ShellLinkRequest` and finishes its side; the serving node
// answers the first request with one `ShellLinkReply`, or writes nothing when
// its access policy refuses. This unit holds both records, the request
// builders of the three verbs, the serving node's gate before any lookup, the
// reading of a request's action and the requester's reading of its wait (one
// deadline, counted from the start). The serving step and every reply text
// are in shell_link_answer.hpp.
//
//     wire::FirstRequestRead<ShellLinkRecord>     the serving side's read
//     wire::ReplyWait<ShellLinkReplyLine>         the requester's wait (shell_link_reply_wait)

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/wire/first_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::shelllink {

struct ShellLinkRequest {
    std::string owner;              // the endpoint on the serving node that owns the shell
    std::string shell_ref;          // the shell's name among the owner's shells
    std::string action;             // "relink", "cmd" or "drive"
    std::vector<std::string> args;  // the action's arguments, written even when empty
    std::string op_id;              // named in the answer to an unknown action
    bool operator==(const ShellLinkRequest&) const = default;
};

// `outcome` keeps any word: one outside the table reads as a failure.
struct ShellLinkReply {
    std::string outcome;  // "ok", "no_shell", "needs_approval" or "fail"
    std::string detail;
    bool operator==(const ShellLinkReply&) const = default;
};

// Tagged by "kind": "request" | "reply".
using ShellLinkRecord = std::variant<ShellLinkRequest, ShellLinkReply>;
// The requester's line type: a reply, tagged "reply"; any other line is skipped.
using ShellLinkReplyLine = std::variant<ShellLinkReply>;

// What the requesting verbs send: relink with no arguments or "--force"
// alone, cmd with the operation and its arguments, drive with the type and
// the payload.
ShellLinkRequest shell_link_relink_request(std::string owner, std::string shell_ref, bool force,
                                           std::string op_id);
ShellLinkRequest shell_link_cmd_request(std::string owner, std::string shell_ref, std::string op,
                                        std::vector<std::string> op_args, std::string op_id);
ShellLinkRequest shell_link_drive_request(std::string owner, std::string shell_ref, std::string drive_type,
                                          std::string payload, std::string op_id);

// The serving node's gate before any lookup: the owner passes the
// endpoint-id rule, and the shell's name is one plain name (not empty, "."
// or "..", no "/", "\" or NUL). A request that fails it names no shell: the
// reply is "no_shell" and nothing under the home directory is looked at.
bool shell_link_names_pass(std::string_view owner, std::string_view shell_ref);

// The action a request asks for, read from `action` and `args`.
struct Relink {
    bool force = false;  // "--force" anywhere among the arguments
    bool operator==(const Relink&) const = default;
};
struct Cmd {
    std::string op;
    std::vector<std::string> args;
    bool operator==(const Cmd&) const = default;
};
struct Drive {
    std::string drive_type;
    std::string payload;  // the arguments after the type, joined by single spaces
    bool operator==(const Drive&) const = default;
};
using ShellLinkAction = std::variant<Relink, Cmd, Drive>;
// The action, or the "fail" reply to a request that names none: "cmd action
// needs <op> [args…]", "drive action needs <drive-type> <payload>", "unknown
// shell-link action {} (op {})". Words are compared exactly, case included.
std::expected<ShellLinkAction, ShellLinkReply> shell_link_action(const ShellLinkRequest& request);

// The requester's wait: the broker client's read deadline, counted once.
wire::ReplyWait<ShellLinkReplyLine> shell_link_reply_wait(std::chrono::steady_clock::time_point start,
                                                          std::chrono::milliseconds read_deadline);

struct ShellLinkReading {
    enum class Kind {
        Done,          // "ok"; `text` is the detail
        NoShell,       // "no_shell"; the detail is ignored
        Failed,        // any other outcome, "needs_approval" included; `text` is the detail
        Unanswered,    // the stream ended without a reply: the access gate refused
        TimedOut,      // no reply within the read deadline
        StreamFailed,  // `text` is the stream's error
    } kind = Kind::Unanswered;
    std::string text;
    bool operator==(const ShellLinkReading&) const = default;
};
ShellLinkReading shell_link_reading(const wire::ReplyWaitResult<ShellLinkReplyLine>& result);

}  // namespace vyn::net::shelllink

VYN_NDJSON_EXTERN(vyn::net::shelllink::ShellLinkRecord);
VYN_NDJSON_EXTERN(vyn::net::shelllink::ShellLinkReplyLine);
