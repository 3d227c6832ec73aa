// The adapter command group: the node-local set of registered adapters
// (register, deregister, list, inspect, profiles, strings, proofs, update,
// the active-profile pointer, the resident service) and the record of the
// chosen subcommand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// `vyn adapter service list|status <OPTION>`.
namespace adapter_service_action {
struct List {
    bool operator==(const List&) const = default;
};
struct Status {
    std::string option;
    bool operator==(const Status&) const = default;
};
}  // namespace adapter_service_action

using AdapterServiceAction = std::variant<adapter_service_action::List, adapter_service_action::Status>;

// An `option` is "<adapter>" or "<adapter>:<profile>", passed on as one
// text; the adapter runtime splits and resolves it. Every default a help
// line mentions is applied by the handler.
namespace adapter_action {
struct Add {
    std::optional<std::string> path;
    std::optional<std::string> github;
    std::optional<std::string> release;
    std::optional<std::string> tag;
    std::optional<std::string> asset;
    bool gh = false;
    bool https = false;
    bool operator==(const Add&) const = default;
};
struct Remove {
    std::string name;
    bool force = false;
    bool operator==(const Remove&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Version {
    std::string option;
    bool operator==(const Version&) const = default;
};
struct Hints {
    std::string option;
    bool operator==(const Hints&) const = default;
};
struct CreateProfile {
    std::string adapter;
    std::string name;
    std::optional<std::string> from;
    bool operator==(const CreateProfile&) const = default;
};
struct DeleteProfile {
    std::string adapter;
    std::string name;
    bool operator==(const DeleteProfile&) const = default;
};
struct GetString {
    std::string option;
    std::string key;
    bool operator==(const GetString&) const = default;
};
struct DigestProof {
    std::string option;
    std::optional<std::string> sample;
    std::optional<std::string> session;
    std::optional<std::string> dir;
    std::optional<std::string> manifest;
    bool operator==(const DigestProof&) const = default;
};
struct TranslateProof {
    std::string option;
    std::string event;
    std::optional<std::string> session;
    std::optional<std::string> dir;
    std::optional<std::string> manifest;
    bool operator==(const TranslateProof&) const = default;
};
struct SetString {
    std::string option;
    std::string key;
    std::string value;
    bool operator==(const SetString&) const = default;
};
struct Update {
    std::optional<std::string> name;  // one comma-separated text, as typed
    bool operator==(const Update&) const = default;
};
struct Use {
    std::string target;
    bool clear = false;
    bool operator==(const Use&) const = default;
};
struct Service {
    AdapterServiceAction action;
    bool operator==(const Service&) const = default;
};
}  // namespace adapter_action

// The chosen adapter subcommand, one alternative per subcommand in order.
using AdapterAction =
    std::variant<adapter_action::Add, adapter_action::Remove, adapter_action::List, adapter_action::Version,
                 adapter_action::Hints, adapter_action::CreateProfile, adapter_action::DeleteProfile,
                 adapter_action::GetString, adapter_action::DigestProof, adapter_action::TranslateProof,
                 adapter_action::SetString, adapter_action::Update, adapter_action::Use,
                 adapter_action::Service>;

// Adds the fourteen subcommands to `cmd`; sets nothing on `cmd` itself.
Command& adapter_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool adapter_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<AdapterAction, ParseError> adapter_action_from_matches(Matches& matches);

}  // namespace vyn::cli
