// The adapter command group: the node-local set of registered adapters
// (register, deregister, list, inspect, profiles, strings, proofs, update,
// the active-profile pointer, the resident service). Each subcommand's
// record with its field table, and the group's table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// `vyn adapter service list|status <OPTION>`.
namespace adapter_service_action {
struct List {
    bool operator==(const List&) const = default;
};
// The id "option" must be one that define_status declares, since taking an undeclared id from the
// parse result throws. FieldReader's text(), its one read that yields a plain std::string, turns a
// missing value into "" but keeps the error, so done() fails and the handler sees no such record.
struct Status {
    std::string option;
    static constexpr auto fields() { return std::tuple{field("option", &Status::option)}; }
    bool operator==(const Status&) const = default;
};

// Definitions beside their handlers (handlers/adapter/).
void define_list(Command&);
// The signature must match exactly: row() binds a reference to a void(Command&) function, so
// another parameter or return type stops the table from compiling.
void define_status(Command&);

// handlers/adapter/handlers.cpp
int handle_list(const List&, const Invocation&);
int handle_status(const Status&, const Invocation&);

// Row order is the variant's order: List is index 0 and Status index 1, and run() finds the name
// as names_[record.index()]. For `vyn adapter service status x`, read() matches "status" and
// yields a Status; run() then extends the path "adapter service" to "adapter service status",
// while the invocation's command stays "adapter".
inline constexpr CommandTable table{
    row<List>("list", define_list, handle_list),
    row<Status>("status", define_status, handle_status),
};
}  // namespace adapter_service_action

using AdapterServiceAction = RecordOf<adapter_service_action::table>;
using AdapterServiceCmd = AdapterServiceAction;

// Adds `list` and `status` to the `service` command, in that order.
Command& define_adapter_service_verbs(Command&);
// The service report chosen under `vyn adapter service`.
std::expected<AdapterServiceCmd, ParseError> match_adapter_service_verb(Matches&);

// An `option` is "<adapter>" or "<adapter>:<profile>", passed on as one
// text; the adapter runtime splits and resolves it. Every default a help
// line mentions is applied by the handler.
namespace adapter_action {
// With nothing typed, the six texts are nullopt and the three switches false, so the record can
// also hold combinations that make no sense together. The member signing_key is read under the id
// "signing-key": ids use the hyphen, members the underscore, and the two are tied together here
// alone.
struct Add {
    std::optional<std::string> path;
    std::optional<std::string> github;
    std::optional<std::string> release;
    std::optional<std::string> tag;
    std::optional<std::string> asset;
    bool gh = false;
    bool https = false;
    std::optional<std::string> signing_key;  // hex Ed25519 public key the release must be signed with
    bool allow_unsigned = false;
    static constexpr auto fields() {
        return std::tuple{
            field("path", &Add::path),
            field("github", &Add::github),
            field("release", &Add::release),
            field("tag", &Add::tag),
            field("asset", &Add::asset),
            field("gh", &Add::gh),
            field("https", &Add::https),
            field("signing-key", &Add::signing_key),
            field("allow-unsigned", &Add::allow_unsigned),
        };
    }
    // Defaulted member by member. The variant's own == needs it from its alternatives, so a record
    // without it would break comparing two adapter actions.
    bool operator==(const Add&) const = default;
};
// Fields are read in the order of fields(), and the first failure is the one reported: if both
// reads failed, the error about the name would win over the one about force.
struct Remove {
    std::string name;
    bool force = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Remove::name),
            field("force", &Remove::force),
        };
    }
    bool operator==(const Remove&) const = default;
};
// A different type from the List of the service group; the two namespaces keep them apart, so
// `adapter list` and `adapter service list` reach different handlers.
struct List {
    bool operator==(const List&) const = default;
};
// Same shape as Hints, yet it must stay a type of its own. The record's type alone picks the
// handler in run(), and two rows sharing one type would make both the variant's construction and
// the visit ambiguous.
struct Version {
    std::string option;
    static constexpr auto fields() { return std::tuple{field("option", &Version::option)}; }
    bool operator==(const Version&) const = default;
};
struct Hints {
    std::string option;
    static constexpr auto fields() { return std::tuple{field("option", &Hints::option)}; }
    bool operator==(const Hints&) const = default;
};
// Here adapter and profile name are two separate texts, not one joined option. An absent "from"
// stays nullopt, which a handler can tell from an empty text.
struct CreateProfile {
    std::string adapter;
    std::string name;
    std::optional<std::string> from;
    static constexpr auto fields() {
        return std::tuple{
            field("adapter", &CreateProfile::adapter),
            field("name", &CreateProfile::name),
            field("from", &CreateProfile::from),
        };
    }
    bool operator==(const CreateProfile&) const = default;
};
struct DeleteProfile {
    std::string adapter;
    std::string name;
    static constexpr auto fields() {
        return std::tuple{
            field("adapter", &DeleteProfile::adapter),
            field("name", &DeleteProfile::name),
        };
    }
    bool operator==(const DeleteProfile&) const = default;
};
struct GetString {
    std::string option;
    std::string key;
    static constexpr auto fields() {
        return std::tuple{
            field("option", &GetString::option),
            field("key", &GetString::key),
        };
    }
    bool operator==(const GetString&) const = default;
};
// Just the option is a plain text; the other four stay nullopt when not given, so the handler can
// tell which inputs were typed.
struct DigestProof {
    std::string option;
    std::optional<std::string> sample;
    std::optional<std::string> session;
    std::optional<std::string> dir;
    std::optional<std::string> manifest;
    static constexpr auto fields() {
        return std::tuple{
            field("option", &DigestProof::option),     field("sample", &DigestProof::sample),
            field("session", &DigestProof::session),   field("dir", &DigestProof::dir),
            field("manifest", &DigestProof::manifest),
        };
    }
    bool operator==(const DigestProof&) const = default;
};
// Unlike the sample of DigestProof, the event is not optional, so the record has no form for a
// line without one.
struct TranslateProof {
    std::string option;
    std::string event;
    std::optional<std::string> session;
    std::optional<std::string> dir;
    std::optional<std::string> manifest;
    static constexpr auto fields() {
        return std::tuple{
            field("option", &TranslateProof::option),     field("event", &TranslateProof::event),
            field("session", &TranslateProof::session),   field("dir", &TranslateProof::dir),
            field("manifest", &TranslateProof::manifest),
        };
    }
    bool operator==(const TranslateProof&) const = default;
};
struct SetString {
    std::string option;
    std::string key;
    std::string value;
    static constexpr auto fields() {
        return std::tuple{
            field("option", &SetString::option),
            field("key", &SetString::key),
            field("value", &SetString::value),
        };
    }
    bool operator==(const SetString&) const = default;
};
struct Update {
    std::optional<std::string> name;  // one comma-separated text, as typed
    bool allow_unsigned = false;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Update::name),
            field("allow-unsigned", &Update::allow_unsigned),
        };
    }
    bool operator==(const Update&) const = default;
};
// Setting clear does not make the target optional: the record holds a text for it in both cases.
struct Use {
    std::string target;
    bool clear = false;
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Use::target),
            field("clear", &Use::clear),
        };
    }
    bool operator==(const Use&) const = default;
};
// The action is not optional, so a bare `vyn adapter service` ends in the missing-subcommand error
// instead of a record. The nested variant is compared as part of this record's ==.
struct Service {
    AdapterServiceAction action;
    static constexpr auto fields() {
        return std::tuple{
            subgroup(&Service::action, adapter_service_action::table),
        };
    }
    bool operator==(const Service&) const = default;
};

// Definitions beside their handlers (handlers/adapter/).
void define_add(Command&);
void define_remove(Command&);
void define_list(Command&);
void define_version(Command&);
void define_hints(Command&);
void define_create_profile(Command&);
void define_delete_profile(Command&);
void define_get_string(Command&);
void define_digest_proof(Command&);
void define_translate_proof(Command&);
void define_set_string(Command&);
void define_update(Command&);
void define_use(Command&);
// CommandTable::add() passes in a command that has just its name and does not descend into nested
// tables, so the service group's own subcommands have to be mounted from here. No handler is
// declared to go with it, because the row uses run_group.
void define_service(Command&);

// handlers/adapter/handlers.cpp
int handle_add(const Add&, const Invocation&);
// The returned int is the exit code; run() hands it back unchanged.
int handle_remove(const Remove&, const Invocation&);
int handle_list(const List&, const Invocation&);
int handle_version(const Version&, const Invocation&);
int handle_hints(const Hints&, const Invocation&);
int handle_create_profile(const CreateProfile&, const Invocation&);
int handle_delete_profile(const DeleteProfile&, const Invocation&);
int handle_get_string(const GetString&, const Invocation&);
int handle_set_string(const SetString&, const Invocation&);
int handle_use(const Use&, const Invocation&);
int handle_update(const Update&, const Invocation&);
int handle_digest_proof(const DigestProof&, const Invocation&);
int handle_translate_proof(const TranslateProof&, const Invocation&);

// Add is index 0 and so the variant's default value; Service is index 13. Moving a row changes
// these indexes and the order in which subcommands are added, but not dispatch, which goes by
// record type. The service row's run_group takes its non-optional branch, as a std::variant has no
// has_value(), and passes the nested action to the inner table with the path "adapter service".
inline constexpr CommandTable table{
    row<Add>("add", define_add, handle_add),
    row<Remove>("remove", define_remove, handle_remove),
    row<List>("list", define_list, handle_list),
    row<Version>("version", define_version, handle_version),
    row<Hints>("hints", define_hints, handle_hints),
    row<CreateProfile>("create-profile", define_create_profile, handle_create_profile),
    row<DeleteProfile>("delete-profile", define_delete_profile, handle_delete_profile),
    row<GetString>("get-string", define_get_string, handle_get_string),
    row<DigestProof>("digest-proof", define_digest_proof, handle_digest_proof),
    row<TranslateProof>("translate-proof", define_translate_proof, handle_translate_proof),
    row<SetString>("set-string", define_set_string, handle_set_string),
    row<Update>("update", define_update, handle_update),
    row<Use>("use", define_use, handle_use),
    row<Service>("service", define_service, run_group<adapter_service_action::table>),
};
}  // namespace adapter_action

// The chosen adapter subcommand, one alternative per subcommand in order.
using AdapterAction = RecordOf<adapter_action::table>;

// The record of the subcommand chosen under `vyn adapter`; the service
// report's own failure comes back unchanged.
std::expected<AdapterAction, ParseError> adapter_record_from_matches(Matches&);

namespace command {
// Reading nests: the table's read() takes the chosen subcommand out of the parse result and builds
// its record from that sub-result, so a failure deep in `adapter service status` travels up
// through the Service record to this one.
struct Adapter {
    AdapterAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Adapter::action, adapter_action::table)}; }
};
void define_adapter(Command&);
}  // namespace command

}  // namespace vyn::cli
