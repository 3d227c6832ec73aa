// The endpoint command group: the twenty subcommands mounted under
// `vyn endpoint`, their records, definitions and readers, and the group's
// table. `access`, `description`, `monic` and `trust-warning` each mount a
// group of actions whose naming is optional: bare, each is a view. The
// parser checks forms only: ids, subnets, adapters and folders are the
// handlers' to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"
#include "vyn/cli/groups/endpoint_access.hpp"
#include "vyn/cli/groups/endpoint_description.hpp"
#include "vyn/cli/groups/monic.hpp"
#include "vyn/cli/groups/trust_warning.hpp"

namespace vyn::cli {

namespace endpoint_action {
// Listing and lifecycle (groups/endpoint.cpp).
struct List {
    std::optional<std::string> subnet;
    bool detail = false;
    bool show_all = false;
    bool workers = false;
    bool operator==(const List&) const = default;
};
struct Create {
    std::string new_id;
    std::optional<std::string> subnet;
    std::optional<std::string> adapter;
    std::optional<std::string> cwd;  // as typed: the handler resolves it
    bool operator==(const Create&) const = default;
};
struct Start {
    std::string id;
    std::optional<std::string> adapter;
    std::optional<std::string> cwd;
    bool operator==(const Start&) const = default;
};
struct Resume {
    std::string id;
    bool operator==(const Resume&) const = default;
};
struct AutoStart {
    std::string id;
    bool off = false;
    bool operator==(const AutoStart&) const = default;
};
struct Fork {
    std::string src;
    std::string new_id;
    std::string subnet;
    bool delete_source = false;
    bool operator==(const Fork&) const = default;
};
struct Suspend {
    std::string id;
    bool operator==(const Suspend&) const = default;
};
struct Wake {
    std::string id;
    bool operator==(const Wake&) const = default;
};
// An absent id is the calling session's own endpoint.
struct Shutdown {
    std::optional<std::string> id;
    bool operator==(const Shutdown&) const = default;
};
struct Stop {
    std::string id;
    bool operator==(const Stop&) const = default;
};
struct Rename {
    std::string old_id;
    std::string new_id;
    bool operator==(const Rename&) const = default;
};
struct Gc {
    bool reap = false;
    bool operator==(const Gc&) const = default;
};
struct Purge {
    std::string id;
    bool yes = false;
    bool force = false;
    bool operator==(const Purge&) const = default;
};
struct Digest {
    std::string id;
    bool follow = false;
    std::optional<std::size_t> last;
    std::optional<std::uint64_t> after;
    bool operator==(const Digest&) const = default;
};

// Policy and self-description (groups/endpoint_policy.cpp).
// `vyn endpoint access`: the roster (optionally scoped or drilled down), or
// a rule edit when `action` is present.
struct Access {
    std::optional<std::string> endpoint;
    std::optional<std::string> endpoint_rules;
    std::optional<std::string> node_rules;
    std::optional<std::string> subnet_rules;
    std::optional<EndpointAccessAction> action;
    bool operator==(const Access&) const = default;
};
struct EngineRoom {
    std::string subnet;
    std::string adapter;
    bool operator==(const EngineRoom&) const = default;
};
// Bare: the endpoint's own blurb.
struct Description {
    std::optional<DescriptionAction> action;
    bool operator==(const Description&) const = default;
};
// Bare: the current role is printed.
struct Role {
    std::optional<std::string> id;
    std::optional<std::filesystem::path> overwrite;
    bool operator==(const Role&) const = default;
};
// `vyn endpoint monic`: the listing when `action` is absent.
struct Monic {
    std::optional<MonicAction> action;
    bool operator==(const Monic&) const = default;
};
// Bare: the warning text.
struct TrustWarning {
    std::optional<TrustWarningAction> action;
    bool operator==(const TrustWarning&) const = default;
};

// groups/endpoint.cpp
void define_list(Command&);
void define_create(Command&);
void define_start(Command&);
void define_resume(Command&);
void define_auto_start(Command&);
void define_fork(Command&);
void define_suspend(Command&);
void define_wake(Command&);
void define_shutdown(Command&);
void define_stop(Command&);
void define_rename(Command&);
void define_gc(Command&);
void define_purge(Command&);
void define_digest(Command&);
List read_list(FieldReader&);
Create read_create(FieldReader&);
Start read_start(FieldReader&);
Resume read_resume(FieldReader&);
AutoStart read_auto_start(FieldReader&);
Fork read_fork(FieldReader&);
Suspend read_suspend(FieldReader&);
Wake read_wake(FieldReader&);
Shutdown read_shutdown(FieldReader&);
Stop read_stop(FieldReader&);
Rename read_rename(FieldReader&);
Gc read_gc(FieldReader&);
Purge read_purge(FieldReader&);
Digest read_digest(FieldReader&);

// handlers/endpoint/
int handle_list(const List&, const Invocation&);
int handle_rename(const Rename&, const Invocation&);
int handle_fork(const Fork&, const Invocation&);
int handle_gc(const Gc&, const Invocation&);
int handle_digest(const Digest&, const Invocation&);
int handle_shutdown(const Shutdown&, const Invocation&);
int handle_stop(const Stop&, const Invocation&);
int handle_purge(const Purge&, const Invocation&);

// groups/endpoint_policy.cpp
void define_access(Command&);
void define_engine_room(Command&);
void define_description(Command&);
void define_role(Command&);
void define_monic(Command&);
void define_trust_warning(Command&);
Access read_access(FieldReader&);
EngineRoom read_engine_room(FieldReader&);
Description read_description(FieldReader&);
Role read_role(FieldReader&);
Monic read_monic(FieldReader&);
TrustWarning read_trust_warning(FieldReader&);

// handlers/endpoint/lifecycle.cpp
int handle_create(const Create&, const Invocation&);
int handle_start(const Start&, const Invocation&);
int handle_resume(const Resume&, const Invocation&);
int handle_auto_start(const AutoStart&, const Invocation&);
// handlers/endpoint/engine_room.cpp
int handle_engine_room(const EngineRoom&, const Invocation&);
// handlers/endpoint/role.cpp
int handle_role(const Role&, const Invocation&);
// handlers/endpoint/wake_suspend.cpp
int handle_suspend(const Suspend&, const Invocation&);
int handle_wake(const Wake&, const Invocation&);
// handlers/endpoint/access_views.cpp: the views, or the chosen rule edit
int handle_access(const Access&, const Invocation&);

inline constexpr CommandTable table{
    row<List>("list", define_list, read_list, handle_list),
    row<Create>("create", define_create, read_create, handle_create),
    row<Start>("start", define_start, read_start, handle_start),
    row<Resume>("resume", define_resume, read_resume, handle_resume),
    row<AutoStart>("auto-start", define_auto_start, read_auto_start, handle_auto_start),
    row<Fork>("fork", define_fork, read_fork, handle_fork),
    row<Suspend>("suspend", define_suspend, read_suspend, handle_suspend),
    row<Wake>("wake", define_wake, read_wake, handle_wake),
    row<Shutdown>("shutdown", define_shutdown, read_shutdown, handle_shutdown),
    row<Stop>("stop", define_stop, read_stop, handle_stop),
    row<Rename>("rename", define_rename, read_rename, handle_rename),
    row<Gc>("gc", define_gc, read_gc, handle_gc),
    row<Purge>("purge", define_purge, read_purge, handle_purge),
    row<Digest>("digest", define_digest, read_digest, handle_digest),
    row<Access>("access", define_access, read_access, handle_access),
    row<EngineRoom>("engine-room", define_engine_room, read_engine_room, handle_engine_room),
    row<Description>("description", define_description, read_description,
                     run_group_or<description_action::table, description_bare_action>),
    row<Role>("role", define_role, read_role, handle_role),
    row<Monic>("monic", define_monic, read_monic, run_group_or<monic_action::table, monic_bare_action>),
    row<TrustWarning>("trust-warning", define_trust_warning, read_trust_warning,
                      run_group_or<trust_warning_action::table, trust_warning_bare_action>),
};
}  // namespace endpoint_action

// The chosen endpoint subcommand.
using EndpointAction = RecordOf<endpoint_action::table>;
using EndpointCmd = EndpointAction;

// Bare `vyn endpoint`: the listing with every option at its default.
inline EndpointAction endpoint_bare_action() {
    return endpoint_action::List{};
}

// The record of the subcommand chosen under `vyn endpoint`. Called directly
// on matches without a subcommand it answers the missing-subcommand error;
// the command line itself reads a bare `vyn endpoint` as the listing, with
// no record.
std::expected<EndpointCmd, ParseError> match_endpoint_command(Matches&);

// Adds the twenty subcommands to the `endpoint` command, in their order.
void add_endpoint_subcommands(Command&);

namespace command {
// `vyn endpoint`; bare, the merged listing.
struct Endpoint {
    std::optional<EndpointAction> action;
};
void define_endpoint(Command&);
Endpoint read_endpoint(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
