// The parsed command line: the root command `vyn`, its global `--json`, the
// top-level commands, and the records a parse yields (`Cli`, `CliCommand`).
// Handlers only ever see these records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/cli/adapter_group.hpp"
#include "vyn/cli/api_args.hpp"
#include "vyn/cli/command.hpp"
#include "vyn/cli/docs_group.hpp"
#include "vyn/cli/endpoint_group.hpp"
#include "vyn/cli/grant_group.hpp"
#include "vyn/cli/knock_group.hpp"
#include "vyn/cli/msg_group.hpp"
#include "vyn/cli/node_group.hpp"
#include "vyn/cli/notif_group.hpp"
#include "vyn/cli/parser.hpp"
#include "vyn/cli/seal_group.hpp"
#include "vyn/cli/send_record.hpp"
#include "vyn/cli/serve_group.hpp"
#include "vyn/cli/shell_group.hpp"
#include "vyn/cli/subnet_group.hpp"
#include "vyn/cli/update_group.hpp"

namespace vyn::cli {

inline constexpr std::string_view vyn_version = "0.70.0";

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
struct Seal {
    SealAction action;
};
struct Ready {
    std::string id;
    bool once = false;
    std::optional<std::string> subnet;
};
struct Whoami {};
struct Subnet {
    std::optional<SubnetAction> action;
};
struct HowTo {
    std::optional<std::string> topic;
};
struct Endpoint {
    std::optional<EndpointAction> action;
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
struct Grant {
    GrantAction action;
};
struct Adapter {
    AdapterAction action;
};
struct Shell {
    ShellAction action;
};
struct Notif {
    NotifAction action;
};
struct Update {
    std::optional<UpdateAction> action;
    bool core_only = false;
    bool restart = false;
};
struct Docs {
    std::optional<DocsAction> action;
};
struct Serve {
    ServeAction action;
};
struct Msg {
    MsgAction action;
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
struct Api {
    ApiArgs args;
};
struct Node {
    std::optional<NodeAction> action;
};
struct Knock {
    std::optional<KnockAction> action;
    std::optional<std::string> target;
    std::optional<std::string> surfaces;
    std::optional<std::string> for_endpoint;
    bool send_only = false;
    bool send_receive = false;
};
struct Vyn {};
struct SpoolAudit {
    std::string id;
    bool json = false;
};

}  // namespace command

// The chosen top-level command; the alternatives are in the command order.
using CliCommand =
    std::variant<command::Send, command::Ring, command::Seal, command::Ready, command::Whoami,
                 command::Subnet, command::HowTo, command::Endpoint, command::Rc, command::Go, command::Grant,
                 command::Adapter, command::Shell, command::Notif, command::Update, command::Docs,
                 command::Serve, command::Msg, command::Fetch, command::Install, command::Api, command::Node,
                 command::Knock, command::Vyn, command::SpoolAudit>;

// The record of a parsed command line.
struct Cli {
    bool json = false;                  // --json anywhere on the line
    std::optional<CliCommand> command;  // absent for a bare `vyn`
};

// The root command `vyn` with every top-level command, in order.
Command cli_command();
// Adds the 25 top-level commands to the root, in their order.
Command& top_level_subcommands(Command& root);
// True exactly for the 25 top-level command names (aliases are not names).
bool command_has_subcommand(std::string_view name);

// The conversions of a parse result into the records.
std::expected<Cli, ParseError> cli_from_matches(Matches& matches);
std::expected<CliCommand, ParseError> cli_command_from_matches(Matches& matches);

// The about of the root (it names the docs address on loopback).
std::string root_about();

}  // namespace vyn::cli
