// The root command `vyn`: its global `--json`, its own leaf commands (their
// records, definitions and readers), the table of the top-level commands,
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
};
struct Ready {
    std::string id;
    bool once = false;
    std::optional<std::string> subnet;
};
struct Whoami {};
struct HowTo {
    std::optional<std::string> topic;
};
struct Rc {
    std::string id;
    bool view = false;
    bool take = false;
    std::optional<std::string> code;
};
struct Go {
    std::string id;
};
struct Fetch {
    std::string url;
    std::optional<std::filesystem::path> dest;
    bool force = false;
};
struct Install {
    std::optional<std::filesystem::path> dir;
    bool no_path = false;
    std::optional<std::string> expect_sha256;
    std::optional<std::filesystem::path> release_json;
};
struct Vyn {};
struct SpoolAudit {
    std::string id;
    bool json = false;
};

// groups/root.cpp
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
Send read_send(FieldReader&);
Ring read_ring(FieldReader&);
Ready read_ready(FieldReader&);
HowTo read_how_to(FieldReader&);
Rc read_rc(FieldReader&);
Go read_go(FieldReader&);
Fetch read_fetch(FieldReader&);
Install read_install(FieldReader&);
SpoolAudit read_spool_audit(FieldReader&);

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
    row<Send>("send", define_send, read_send, handle_send),
    row<Ring>("ring", define_ring, read_ring, handle_ring),
    row<Seal>("seal", define_seal, read_seal, run_group<seal_action::table>),
    row<Ready>("ready", define_ready, read_ready, handle_ready),
    row<Whoami>("whoami", define_whoami, no_fields, handle_whoami),
    row<Subnet>("subnet", define_subnet, read_subnet, run_group_or<subnet_action::table, subnet_bare_action>),
    row<HowTo>("how-to", define_how_to, read_how_to, handle_how_to),
    row<Endpoint>("endpoint", define_endpoint, read_endpoint,
                  run_group_or<endpoint_action::table, endpoint_bare_action>),
    row<Rc>("rc", define_rc, read_rc, handle_rc),
    row<Go>("go", define_go, read_go, handle_go),
    row<Grant>("grant", define_grant, read_grant, run_group<grant_action::table>),
    row<Adapter>("adapter", define_adapter, read_adapter, run_group<adapter_action::table>),
    row<Shell>("shell", define_shell, read_shell, run_group<shell_action::table>),
    row<Notif>("notif", define_notif, read_notif, run_group<notif_action::table>),
    row<Update>("update", define_update, read_update, handle_update),
    row<Docs>("docs", define_docs, read_docs, handle_docs),
    row<Serve>("serve", define_serve, read_serve, run_group<serve_action::table>),
    row<Msg>("msg", define_msg, read_msg, run_group<msg_action::table>),
    row<Fetch>("fetch", define_fetch, read_fetch, handle_fetch),
    row<Install>("install", define_install, read_install, handle_install),
    row<Api>("api", define_api, read_api, run_api),
    row<Node>("node", define_node, read_node, run_group_or<node_action::table, node_bare_action>),
    row<Knock>("knock", define_knock, read_knock, handle_knock),
    row<Vyn>("vyn", define_vyn, no_fields, handle_vyn),
    row<SpoolAudit>("spool-audit", define_spool_audit, read_spool_audit, handle_spool_audit),
};

}  // namespace command

// The chosen top-level command; the alternatives are in the command order.
using CliCommand = RecordOf<command::table>;

// The record of a parsed command line.
struct Cli {
    bool json = false;                  // --json anywhere on the line
    std::optional<CliCommand> command;  // absent for a bare `vyn`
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
