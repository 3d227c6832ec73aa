#pragma once
// What an inbound peer stream is, settled by its first line (the opener), and
// what serving it came to. Kept free of the JSON library: the loop, the worker
// and the handlers all include it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::brain::dispatch {

// In this order; the names are the variant names exactly.
enum class StreamKind : std::uint8_t {
    Sync,
    Update,
    Notif,
    WanMsg,
    Registry,
    Attach,
    Rest,
    ShellLink,
    ServeProbe,
    DigestPull,
    Knock,
    Fork,
    Presence,
    Redeem,
    Seal,
    Answer,
    Web,
    Unknown,
};
std::string_view stream_kind_name(StreamKind kind);
// "unclassified" when absent.
std::string_view stream_family_name(std::optional<StreamKind> kind);

struct DispatchOutcome {
    enum class Kind : std::uint8_t { Served, Unknown, Failed } kind = Kind::Unknown;
    std::string text;  // Served: the note; Failed: the error

    static DispatchOutcome served(std::string note) { return {Kind::Served, std::move(note)}; }
    static DispatchOutcome unknown() { return {Kind::Unknown, {}}; }
    static DispatchOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    bool operator==(const DispatchOutcome&) const = default;
};
// `Unknown`, `Served("note")`, `Failed("error")`.
std::string dispatch_outcome_debug(const DispatchOutcome& outcome);

struct WorkerReport {
    DispatchOutcome outcome;
    std::optional<std::string> endpoint;  // the endpoint the opener names
    std::optional<StreamKind> kind;       // none until the opener was classified
};

}  // namespace vyn::brain::dispatch
