#pragma once
// The serving node's answer to one admitted shell link request: the gate on
// the names, the action, a call into the node's shell services, and the
// reply built from what they report, with every detail text of the exchange.
// The services are a port, so the link host plugs in the real ones and a
// test plugs in a fake file system that records each lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/shelllink/shell_link_record.hpp"

namespace vyn::net::shelllink {

// Why a forced relink would not launch: the old process was not proven stopped.
enum class StopDoubt {
    Outlived,      // the pid and its birth stamp still match the binary launched
    NoBirthStamp,  // a process holds the pid and the record has no birth stamp
    Unidentified,  // no process table, or an unreadable start time
};
std::string_view stop_doubt_text(StopDoubt doubt);

// What stopped an action, one alternative per reply text.
namespace failure {
struct NoShell {  // the owner has no shell of that name: "no_shell"
    bool operator==(const NoShell&) const = default;
};
struct NeedsApproval {  // "needs_approval" for cmd
    std::string op;
    bool operator==(const NeedsApproval&) const = default;
};
struct AdapterInactive {
    std::string adapter;
    bool operator==(const AdapterInactive&) const = default;
};
struct HttpReceipt {  // cmd on a shell whose receipts are asked for over http
    bool operator==(const HttpReceipt&) const = default;
};
struct NoLinkToken {  // never launched
    bool operator==(const NoLinkToken&) const = default;
};
struct AlreadyOnline {
    bool operator==(const AlreadyOnline&) const = default;
};
struct EphemeralForce {  // a forced relink of an ephemeral instance
    bool operator==(const EphemeralForce&) const = default;
};
struct NotProvenStopped {
    std::uint64_t pid = 0;
    StopDoubt doubt = StopDoubt::Unidentified;
    bool operator==(const NotProvenStopped&) const = default;
};
struct UnknownDriveType {
    std::string drive_type;
    std::vector<std::string> vocabulary;  // the shell's declared drive types
    bool operator==(const UnknownDriveType&) const = default;
};
struct UnknownOp {
    std::string op;
    std::vector<std::string> ops;  // the shell's command capability set
    bool operator==(const UnknownOp&) const = default;
};
struct TooManyArgs {
    std::string op;
    std::uint64_t limit = 0;
    std::vector<std::string> declared;  // the operation's declared arguments
    std::uint64_t given = 0;
    bool operator==(const TooManyArgs&) const = default;
};
struct Other {  // any other failure of the shell services, with its text
    std::string text;
    bool operator==(const Other&) const = default;
};
}  // namespace failure

using ShellLinkFailure =
    std::variant<failure::NoShell, failure::NeedsApproval, failure::AdapterInactive, failure::HttpReceipt,
                 failure::NoLinkToken, failure::AlreadyOnline, failure::EphemeralForce,
                 failure::NotProvenStopped, failure::UnknownDriveType, failure::UnknownOp,
                 failure::TooManyArgs, failure::Other>;

// The reply to a failure: "no_shell" with an empty detail, "needs_approval",
// or "fail" with the failure's text.
ShellLinkReply shell_link_failure_reply(const ShellLinkFailure& failure);

// What a relink did: `pid` of the new process, or none when the shell was
// online already and the relink was not forced.
struct Relinked {
    std::optional<std::uint64_t> pid;
};
// A number, or the error that stopped getting one.
struct CountOrError {
    std::uint64_t value = 0;
    std::string error;  // when not empty, what went wrong instead
};
// What a cmd did: spooled, and when the program had to be woken, its pid or
// the waking's error; when the shell takes commands on its standard input,
// the frames written there or the error that left them pending.
struct Spooled {
    std::optional<CountOrError> woke;
    std::optional<CountOrError> stdin_frames;
};
// What a drive did: written into the live slot, or dropped with the shell offline.
struct Drove {
    bool delivered = true;
};

// The node's shell services, called only for names that passed the gate.
class ShellLinkServices {
  public:
    virtual ~ShellLinkServices() = default;
    virtual std::expected<Relinked, ShellLinkFailure> relink(std::string_view owner, std::string_view shell,
                                                             bool force) = 0;
    virtual std::expected<Spooled, ShellLinkFailure> cmd(std::string_view owner, std::string_view shell,
                                                         std::string_view op,
                                                         std::span<const std::string> op_args) = 0;
    virtual std::expected<Drove, ShellLinkFailure> drive(std::string_view owner, std::string_view shell,
                                                         std::string_view drive_type,
                                                         std::string_view payload) = 0;
};

// The "ok" details.
ShellLinkReply shell_link_relinked_reply(std::string_view shell, const Relinked& done);
ShellLinkReply shell_link_spooled_reply(std::string_view op, std::string_view shell, const Spooled& done);
ShellLinkReply shell_link_drove_reply(std::string_view shell, std::string_view drive_type, const Drove& done);

// The whole answer to an admitted request: the gate, then the action, then
// the services; the reply the serving node writes.
ShellLinkReply shell_link_answer(const ShellLinkRequest& request, ShellLinkServices& services);

}  // namespace vyn::net::shelllink
