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

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"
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
