// The root command `vyn`: its global `--json`, its own leaf commands (their
// records with their field tables), the table of the top-level commands,
// and the record of a parsed command line (`Cli`). Handlers only ever see
// these records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/table.hpp"
#include "vyn/cli/groups/adapter.hpp"
#include "vyn/cli/groups/api.hpp"
#include "vyn/cli/groups/docs.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/grant.hpp"
#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/groups/msg.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/groups/notif.hpp"
#include "vyn/cli/groups/seal.hpp"
#include "vyn/cli/groups/serve.hpp"
#include "vyn/cli/groups/shell.hpp"
#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/send/record.hpp"

namespace vyn::cli {

// How long `vyn ring` waits: a count of minutes or of seconds.
struct RingTimeout {
    std::uint64_t count = 0;
    bool minutes = true;
    bool operator==(const RingTimeout&) const = default;
};

// The value parser of `ring --timeout`: "30" and "2m" are minutes, "90s"
// seconds; surrounding white space is ignored. The error is the refusal text.
std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text);

namespace command {

struct Ring {
    std::string target;
    std::optional<std::string> from;
    RingTimeout timeout;
    // The parser has checked the value (or put in the default); it is read
    // again here as a count and a unit.
    static constexpr auto fields() {
        return std::tuple{
            field("target", &Ring::target),
            field("from", &Ring::from),
            field_as("timeout", &Ring::timeout, parse_ring_timeout),
        };
    }
};
struct Ready {
    std::string id;
    bool once = false;
    std::optional<std::string> subnet;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Ready::id),
            field("once", &Ready::once),
            field("subnet", &Ready::subnet),
        };
    }
};
struct Whoami {};
struct HowTo {
    std::optional<std::string> topic;
    static constexpr auto fields() { return std::tuple{field("topic", &HowTo::topic)}; }
};
struct Rc {
    std::string id;
    bool view = false;
    bool take = false;
    std::optional<std::string> code;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Rc::id),
            field("view", &Rc::view),
            field("take", &Rc::take),
            field("code", &Rc::code),
        };
    }
};
struct Go {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Go::id)}; }
};
struct Fetch {
    std::string url;
    std::optional<std::filesystem::path> dest;
    bool force = false;
    static constexpr auto fields() {
        return std::tuple{
            field("url", &Fetch::url),
            field("dest", &Fetch::dest),
            field("force", &Fetch::force),
        };
    }
};
struct Install {
    std::optional<std::filesystem::path> dir;
    bool no_path = false;
    std::optional<std::string> expect_sha256;
    std::optional<std::filesystem::path> release_json;
    static constexpr auto fields() {
        return std::tuple{
            field("dir", &Install::dir),
            field("no_path", &Install::no_path),
            field("expect_sha256", &Install::expect_sha256),
            field("release_json", &Install::release_json),
        };
    }
};
struct Vyn {};
struct SpoolAudit {
    std::string id;
    bool json = false;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &SpoolAudit::id),
            field("json", &SpoolAudit::json),
        };
    }
};

// Definitions beside their handlers (handlers/root/).
void define_send(Command&);
void define_ring(Command&);
void define_ready(Command&);
void define_whoami(Command&);
void define_how_to(Command&);
void define_rc(Command&);
void define_go(Command&);
void define_fetch(Command&);
void define_install(Command&);
void define_vyn(Command&);
void define_spool_audit(Command&);

// handlers/root/
int handle_send(const Send&, const Invocation&);
int handle_ring(const Ring&, const Invocation&);
int handle_ready(const Ready&, const Invocation&);
int handle_how_to(const HowTo&, const Invocation&);
int handle_vyn(const Vyn&, const Invocation&);
int handle_spool_audit(const SpoolAudit&, const Invocation&);
int handle_fetch(const Fetch&, const Invocation&);
int handle_whoami(const Whoami&, const Invocation&);
// handlers/root/install.cpp
int handle_install(const Install&, const Invocation&);
// handlers/rc/rc.cpp, handlers/go/go.cpp
int handle_rc(const Rc&, const Invocation&);
int handle_go(const Go&, const Invocation&);

// The top-level commands, in their order.
inline constexpr CommandTable table{
    row<Send>("send", define_send, handle_send),
    row<Ring>("ring", define_ring, handle_ring),
    row<Seal>("seal", define_seal, run_group<seal_action::table>),
    row<Ready>("ready", define_ready, handle_ready),
    row<Whoami>("whoami", define_whoami, handle_whoami),
    row<Subnet>("subnet", define_subnet, run_group_or<subnet_action::table, subnet_bare_action>),
    row<HowTo>("how-to", define_how_to, handle_how_to),
    row<Endpoint>("endpoint", define_endpoint, run_group_or<endpoint_action::table, endpoint_bare_action>),
    row<Rc>("rc", define_rc, handle_rc),
    row<Go>("go", define_go, handle_go),
    row<Grant>("grant", define_grant, run_group<grant_action::table>),
    row<Adapter>("adapter", define_adapter, run_group<adapter_action::table>),
    row<Shell>("shell", define_shell, run_group<shell_action::table>),
    row<Notif>("notif", define_notif, run_group<notif_action::table>),
    row<Update>("update", define_update, handle_update),
    row<Docs>("docs", define_docs, handle_docs),
    row<Serve>("serve", define_serve, run_group<serve_action::table>),
    row<Msg>("msg", define_msg, run_group<msg_action::table>),
    row<Fetch>("fetch", define_fetch, handle_fetch),
    row<Install>("install", define_install, handle_install),
    row<Api>("api", define_api, run_api),
    row<Node>("node", define_node, run_group_or<node_action::table, node_bare_action>),
    row<Knock>("knock", define_knock, handle_knock),
    row<Vyn>("vyn", define_vyn, handle_vyn),
    row<SpoolAudit>("spool-audit", define_spool_audit, handle_spool_audit),
};

}  // namespace command

// The chosen top-level command; the alternatives are in the command order.
using CliCommand = RecordOf<command::table>;

// The record of a parsed command line.
struct Cli {
    bool json = false;                  // --json anywhere on the line
    std::optional<CliCommand> command;  // absent for a bare `vyn`
    static constexpr auto fields() {
        return std::tuple{field("json", &Cli::json), subgroup(&Cli::command, command::table)};
    }
};

// The root command `vyn` with every top-level command, in order.
Command cli_command();
// The root command with only the top-level command `only` under it (none
// when no row has that name): enough to parse a line that names it first.
Command cli_command_only(std::string_view only);

// The conversions of a parse result into the records.
std::expected<Cli, ParseError> cli_from_matches(Matches& matches);
std::expected<CliCommand, ParseError> cli_command_from_matches(Matches& matches);

// The about of the root (it names the docs address on loopback).
std::string root_about();

}  // namespace vyn::cli
