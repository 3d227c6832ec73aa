#pragma once
// The serve host's two records and its client. Every process but the daemon
// asks the serve host for one thing at a time over the seed socket: one
// `ServeRequest` per connection, one `ServeResult` back. The call never lets
// its caller hang: the exchange runs on a worker thread and the caller waits
// at most its time-out, after which the outcome is open ("SERVE_UNCONFIRMED").
//
// The records' JSON forms (tag first, every field written, null for an absent
// optional) are in serve_records.hpp, kept apart so that callers of the client
// do not pull in the JSON library.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyn/store/serving/registry.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::daemon {

// ---- Requests, tag "op" ----
namespace serve_op {
struct Add {
    std::string path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
    bool operator==(const Add&) const = default;
};
struct Attach {
    std::string path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
    std::uint64_t ttl_ms = 0;
    std::optional<std::string> audience;
    bool operator==(const Attach&) const = default;
};
struct AddScoped {
    std::string path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
    std::uint64_t ttl_ms = 0;
    std::string audience;
    bool operator==(const AddScoped&) const = default;
};
struct AddInputReference {
    std::string path;
    std::string receipt_id;
    std::string audience;
    std::uint64_t received_at_ms = 0;
    bool operator==(const AddInputReference&) const = default;
};
struct Remove {
    std::string name_or_id;
    bool operator==(const Remove&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Reconcile {
    bool operator==(const Reconcile&) const = default;
};
struct DocsStatus {
    bool operator==(const DocsStatus&) const = default;
};
struct LanBootstrap {
    std::optional<std::uint16_t> port;
    bool operator==(const LanBootstrap&) const = default;
};
struct LanStop {
    bool operator==(const LanStop&) const = default;
};
struct LanStatus {
    bool operator==(const LanStatus&) const = default;
};
}  // namespace serve_op

using ServeRequest =
    std::variant<serve_op::Add, serve_op::Attach, serve_op::AddScoped, serve_op::AddInputReference,
                 serve_op::Remove, serve_op::List, serve_op::Reconcile, serve_op::DocsStatus,
                 serve_op::LanBootstrap, serve_op::LanStop, serve_op::LanStatus>;

// ---- Results, tag "outcome" ----
namespace serve_outcome {
struct Entry {
    store::ServedEntry entry;
    bool operator==(const Entry&) const = default;
};
struct Missing {
    bool operator==(const Missing&) const = default;
};
struct Attached {
    store::ServedEntry entry;
    std::uint64_t bytes = 0;
    bool operator==(const Attached&) const = default;
};
struct Removed {
    store::ServedEntry entry;
    bool operator==(const Removed&) const = default;
};
struct Listed {
    std::vector<store::ServedEntry> entries;
    bool operator==(const Listed&) const = default;
};
struct Refused {
    std::string error;
    bool operator==(const Refused&) const = default;
};
struct DocsStatus {
    std::optional<std::uint16_t> port;
    std::optional<std::string> error;  // without a port: why, when the daemon knows
    bool operator==(const DocsStatus&) const = default;
};
struct LanUp {
    std::string url;
    std::vector<std::pair<std::string, std::string>> shas;  // platform triple, SHA-256 hex
    std::uint16_t port = 0;
    bool already_up = false;
    std::optional<std::string> binder;  // the listening executable; none: unknown
    bool operator==(const LanUp&) const = default;
};
struct LanStopped {
    std::optional<std::string> code;  // none: a running listener was stopped
    bool operator==(const LanStopped&) const = default;
};
struct LanRefused {
    std::string code;
    bool operator==(const LanRefused&) const = default;
};
}  // namespace serve_outcome

using ServeResult = std::variant<serve_outcome::Entry, serve_outcome::Missing, serve_outcome::Attached,
                                 serve_outcome::Removed, serve_outcome::Listed, serve_outcome::Refused,
                                 serve_outcome::DocsStatus, serve_outcome::LanUp, serve_outcome::LanStopped,
                                 serve_outcome::LanRefused>;

// ---- The client ----

inline constexpr std::chrono::milliseconds serve_call_default_timeout{10'000};
inline constexpr std::string_view serve_unconfirmed_text =
    "SERVE_UNCONFIRMED: daemon did not answer; inspect serve list before retrying; update/restart an older "
    "daemon";
inline constexpr std::string_view serve_worker_gone_text = "SERVE_UNCONFIRMED: control worker disconnected";
inline constexpr std::string_view docs_listener_unavailable_text =
    "DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs listener";
inline constexpr std::string_view docs_listener_unreported_text =
    "DOCS_LISTENER_UNREPORTED: the running daemon did not report its bound docs port";

// One exchange on one connection of its own: hello (role brain), the request,
// the first frame back. A reply of another kind fails (invalid data)
// "SERVE_UNEXPECTED_REPLY: <kind>"; a payload that does not read fails with the
// reader's message. The read is bounded by `read_bound` when given.
std::expected<ServeResult, wire::IoError> serve_exchange(
    std::string_view socket_name, const ServeRequest& request,
    std::optional<std::chrono::milliseconds> read_bound = std::nullopt);

// The exchange on a worker thread; the caller waits at most `timeout`, then
// fails (timed out) with serve_unconfirmed_text. A refusal is a result, not an
// error. A late answer is dropped; the worker's own read gives up a while after
// the caller did, so a daemon that never answers leaves no thread behind.
std::expected<ServeResult, wire::IoError> serve_request_call(std::string_view socket_name,
                                                             const ServeRequest& request,
                                                             std::chrono::milliseconds timeout);
std::expected<ServeResult, wire::IoError> serve_request_call_default(std::string_view socket_name,
                                                                     const ServeRequest& request);

// DocsStatus with the default time-out: the bound port, else an error (kind
// other) carrying the refusal's text or one of the two DOCS_LISTENER texts.
std::expected<std::uint16_t, wire::IoError> serve_docs_port_query(std::string_view socket_name);
// Reconcile with the default time-out: Listed is success; a refusal is an error
// (kind other) with its text; anything else "SERVE_UNEXPECTED_REPLY: reconcile".
std::expected<void, wire::IoError> serve_reconcile_request(std::string_view socket_name);

// The variant's tag word ("add", "lan_up", ...).
std::string_view serve_request_tag(const ServeRequest& request);
std::string_view serve_result_tag(const ServeResult& result);

}  // namespace vyn::daemon
