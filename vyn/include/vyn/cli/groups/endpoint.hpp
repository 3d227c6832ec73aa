// The endpoint command group: the twenty subcommands mounted under
// `vyn endpoint`, their records with their field tables, and the group's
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
// Listing and lifecycle.
struct List {
    std::optional<std::string> subnet;
    bool detail = false;
    bool show_all = false;
    bool workers = false;
    static constexpr auto fields() {
        return std::tuple{
            field("subnet", &List::subnet),
            field("detail", &List::detail),
            field("show_all", &List::show_all),
            field("workers", &List::workers),
        };
    }
    bool operator==(const List&) const = default;
};
struct Create {
    std::string new_id;
    std::optional<std::string> subnet;
    std::optional<std::string> adapter;
    std::optional<std::string> cwd;  // as typed: the handler resolves it
    static constexpr auto fields() {
        return std::tuple{
            field("new_id", &Create::new_id),
            field("subnet", &Create::subnet),
            field("adapter", &Create::adapter),
            field("cwd", &Create::cwd),
        };
    }
    bool operator==(const Create&) const = default;
};
struct Start {
    std::string id;
    std::optional<std::string> adapter;
    std::optional<std::string> cwd;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Start::id),
            field("adapter", &Start::adapter),
            field("cwd", &Start::cwd),
        };
    }
    bool operator==(const Start&) const = default;
};
struct Resume {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Resume::id)}; }
    bool operator==(const Resume&) const = default;
};
struct AutoStart {
    std::string id;
    bool off = false;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &AutoStart::id),
            field("off", &AutoStart::off),
        };
    }
    bool operator==(const AutoStart&) const = default;
};
struct Fork {
    std::string src;
    std::string new_id;
    std::string subnet;
    bool delete_source = false;
    static constexpr auto fields() {
        return std::tuple{
            field("src", &Fork::src),
            field("new_id", &Fork::new_id),
            field("subnet", &Fork::subnet),
            field("delete_source", &Fork::delete_source),
        };
    }
    bool operator==(const Fork&) const = default;
};
struct Suspend {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Suspend::id)}; }
    bool operator==(const Suspend&) const = default;
};
struct Wake {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Wake::id)}; }
    bool operator==(const Wake&) const = default;
};
// An absent id is the calling session's own endpoint.
struct Shutdown {
    std::optional<std::string> id;
    static constexpr auto fields() { return std::tuple{field("id", &Shutdown::id)}; }
    bool operator==(const Shutdown&) const = default;
};
struct Stop {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Stop::id)}; }
    bool operator==(const Stop&) const = default;
};
struct Rename {
    std::string old_id;
    std::string new_id;
    static constexpr auto fields() {
        return std::tuple{
            field("old_id", &Rename::old_id),
            field("new_id", &Rename::new_id),
        };
    }
    bool operator==(const Rename&) const = default;
};
struct Gc {
    bool reap = false;
    static constexpr auto fields() { return std::tuple{field("reap", &Gc::reap)}; }
    bool operator==(const Gc&) const = default;
};
struct Purge {
    std::string id;
    bool yes = false;
    bool force = false;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Purge::id),
            field("yes", &Purge::yes),
            field("force", &Purge::force),
        };
    }
    bool operator==(const Purge&) const = default;
};
struct Digest {
    std::string id;
    bool follow = false;
    std::optional<std::size_t> last;
    std::optional<std::uint64_t> after;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Digest::id),
            field("follow", &Digest::follow),
            field("last", &Digest::last),
            field("after", &Digest::after),
        };
    }
    bool operator==(const Digest&) const = default;
};

// Policy and self-description.
// `vyn endpoint access`: the roster (optionally scoped or drilled down), or
// a rule edit when `action` is present.
struct Access {
    std::optional<std::string> endpoint;
    std::optional<std::string> endpoint_rules;
    std::optional<std::string> node_rules;
    std::optional<std::string> subnet_rules;
    std::optional<EndpointAccessAction> action;
    static constexpr auto fields() {
        return std::tuple{
            field("endpoint", &Access::endpoint),
            field("endpoint_rules", &Access::endpoint_rules),
            field("node_rules", &Access::node_rules),
            field("subnet_rules", &Access::subnet_rules),
            subgroup(&Access::action, endpoint_access_action::table),
        };
    }
    bool operator==(const Access&) const = default;
};
struct EngineRoom {
    std::string subnet;
    std::string adapter;
    static constexpr auto fields() {
        return std::tuple{
            field("subnet", &EngineRoom::subnet),
            field("adapter", &EngineRoom::adapter),
        };
    }
    bool operator==(const EngineRoom&) const = default;
};
// Bare: the endpoint's own blurb.
struct Description {
    std::optional<DescriptionAction> action;
    static constexpr auto fields() {
        return std::tuple{
            subgroup(&Description::action, description_action::table),
        };
    }
    bool operator==(const Description&) const = default;
};
// Bare: the current role is printed.
struct Role {
    std::optional<std::string> id;
    std::optional<std::filesystem::path> overwrite;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Role::id),
            field("overwrite", &Role::overwrite),
        };
    }
    bool operator==(const Role&) const = default;
};
// `vyn endpoint monic`: the listing when `action` is absent.
struct Monic {
    std::optional<MonicAction> action;
    static constexpr auto fields() { return std::tuple{subgroup(&Monic::action, monic_action::table)}; }
    bool operator==(const Monic&) const = default;
};
// Bare: the warning text.
struct TrustWarning {
    std::optional<TrustWarningAction> action;
    static constexpr auto fields() {
        return std::tuple{
            subgroup(&TrustWarning::action, trust_warning_action::table),
        };
    }
    bool operator==(const TrustWarning&) const = default;
};

// Each command's definition and handler, in the file of its handler
// (handlers/endpoint/).
void define_list(Command&);  // list.cpp
int handle_list(const List&, const Invocation&);
void define_create(Command&);  // lifecycle.cpp: create, start, resume, auto-start
int handle_create(const Create&, const Invocation&);
void define_start(Command&);
int handle_start(const Start&, const Invocation&);
void define_resume(Command&);
int handle_resume(const Resume&, const Invocation&);
void define_auto_start(Command&);
int handle_auto_start(const AutoStart&, const Invocation&);
void define_fork(Command&);  // fork.cpp
int handle_fork(const Fork&, const Invocation&);
void define_suspend(Command&);  // wake_suspend.cpp
int handle_suspend(const Suspend&, const Invocation&);
void define_wake(Command&);
int handle_wake(const Wake&, const Invocation&);
void define_shutdown(Command&);  // shutdown.cpp
int handle_shutdown(const Shutdown&, const Invocation&);
void define_stop(Command&);  // stop.cpp
int handle_stop(const Stop&, const Invocation&);
void define_rename(Command&);  // rename.cpp
int handle_rename(const Rename&, const Invocation&);
void define_gc(Command&);  // gc.cpp
int handle_gc(const Gc&, const Invocation&);
void define_purge(Command&);  // purge.cpp
int handle_purge(const Purge&, const Invocation&);
void define_digest(Command&);  // digest.cpp
int handle_digest(const Digest&, const Invocation&);
void define_access(Command&);  // access_views.cpp: the views, or the chosen rule edit
int handle_access(const Access&, const Invocation&);
void define_engine_room(Command&);  // engine_room.cpp
int handle_engine_room(const EngineRoom&, const Invocation&);
void define_role(Command&);  // role.cpp
int handle_role(const Role&, const Invocation&);
// The groups of actions, each defined beside its actions' handlers
// (description.cpp, monic.cpp, trust_warning.cpp).
void define_description(Command&);
void define_monic(Command&);
void define_trust_warning(Command&);

inline constexpr CommandTable table{
    row<List>("list", define_list, handle_list),
    row<Create>("create", define_create, handle_create),
    row<Start>("start", define_start, handle_start),
    row<Resume>("resume", define_resume, handle_resume),
    row<AutoStart>("auto-start", define_auto_start, handle_auto_start),
    row<Fork>("fork", define_fork, handle_fork),
    row<Suspend>("suspend", define_suspend, handle_suspend),
    row<Wake>("wake", define_wake, handle_wake),
    row<Shutdown>("shutdown", define_shutdown, handle_shutdown),
    row<Stop>("stop", define_stop, handle_stop),
    row<Rename>("rename", define_rename, handle_rename),
    row<Gc>("gc", define_gc, handle_gc),
    row<Purge>("purge", define_purge, handle_purge),
    row<Digest>("digest", define_digest, handle_digest),
    row<Access>("access", define_access, handle_access),
    row<EngineRoom>("engine-room", define_engine_room, handle_engine_room),
    row<Description>("description", define_description,
                     run_group_or<description_action::table, description_bare_action>),
    row<Role>("role", define_role, handle_role),
    row<Monic>("monic", define_monic, run_group_or<monic_action::table, monic_bare_action>),
    row<TrustWarning>("trust-warning", define_trust_warning,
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
    static constexpr auto fields() { return std::tuple{subgroup(&Endpoint::action, endpoint_action::table)}; }
};
void define_endpoint(Command&);
}  // namespace command

}  // namespace vyn::cli
