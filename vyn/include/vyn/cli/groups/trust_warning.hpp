// The trust-warning group, mounted as `vyn endpoint trust-warning`: the
// warning given with messages from unknown senders (show, set, reset).
// Each action's record with its field table, and the group's table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The actions of `vyn endpoint trust-warning`: the warning that joins
// messages from senders an endpoint holds no monic for. An absent owner is
// the calling session's endpoint, which the handler resolves.
namespace trust_warning_action {
struct Show {
    std::optional<std::string> owner;
    static constexpr auto fields() { return std::tuple{field("owner", &Show::owner)}; }
    bool operator==(const Show&) const = default;
};
struct Set {
    std::string text;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("text", &Set::text),
            field("owner", &Set::owner),
        };
    }
    bool operator==(const Set&) const = default;
};
struct Reset {
    std::optional<std::string> owner;
    static constexpr auto fields() { return std::tuple{field("owner", &Reset::owner)}; }
    bool operator==(const Reset&) const = default;
};

// Definitions beside their handlers (handlers/endpoint/).
void define_show(Command&);
void define_set(Command&);
void define_reset(Command&);
// handlers/endpoint/trust_warning.cpp
int handle_show(const Show&, const Invocation&);
int handle_set(const Set&, const Invocation&);
int handle_reset(const Reset&, const Invocation&);

inline constexpr CommandTable table{
    row<Show>("show", define_show, handle_show),
    row<Set>("set", define_set, handle_set),
    row<Reset>("reset", define_reset, handle_reset),
};
}  // namespace trust_warning_action

using TrustWarningAction = RecordOf<trust_warning_action::table>;
using TrustWarningCmd = TrustWarningAction;

// Bare `vyn endpoint trust-warning`: the caller's own warning shown.
inline TrustWarningAction trust_warning_bare_action() {
    return trust_warning_action::Show{};
}

// Adds `show`, `set` and `reset` to the `trust-warning` command.
void define_trust_warning_verbs(Command&);
// True exactly for "show", "set" and "reset", byte for byte.
bool trust_warning_has_verb(std::string_view word);
// The action chosen under `vyn endpoint trust-warning`.
std::expected<TrustWarningCmd, ParseError> match_trust_warning_verb(Matches&);

}  // namespace vyn::cli
