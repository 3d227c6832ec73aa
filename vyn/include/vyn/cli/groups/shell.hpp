// The shell command group: the subcommands mounted under `vyn shell` (mint,
// list, rename, drive and tear down owned shell instances), their records,
// field tables, and the group's table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// Every subcommand is owner-scoped: `owner` absent means the handler finds
// the owner from the calling session.
namespace shell_action {
struct Spawn {
    std::string adapter;
    std::optional<std::string> alias;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("adapter", &Spawn::adapter),
            field("alias", &Spawn::alias),
            field("owner", &Spawn::owner),
        };
    }
    bool operator==(const Spawn&) const = default;
};
struct List {
    std::optional<std::string> owner;
    static constexpr auto fields() { return std::tuple{field("owner", &List::owner)}; }
    bool operator==(const List&) const = default;
};
struct Teardown {
    std::string shell_ref;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Teardown::shell_ref),
            field("owner", &Teardown::owner),
        };
    }
    bool operator==(const Teardown&) const = default;
};
struct Rename {
    std::string shell_ref;
    std::string alias;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Rename::shell_ref),
            field("alias", &Rename::alias),
            field("owner", &Rename::owner),
        };
    }
    bool operator==(const Rename&) const = default;
};
struct Cmd {
    std::string shell_ref;
    std::vector<std::string> op;  // the capability op, then its arguments
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Cmd::shell_ref),
            field("op", &Cmd::op),
            field("owner", &Cmd::owner),
        };
    }
    bool operator==(const Cmd&) const = default;
};
struct Drive {
    std::string shell_ref;
    std::string drive_type;
    std::string payload;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Drive::shell_ref),
            field("drive_type", &Drive::drive_type),
            field("payload", &Drive::payload),
            field("owner", &Drive::owner),
        };
    }
    bool operator==(const Drive&) const = default;
};
struct Tunnel {
    std::string shell_ref;
    std::string direction;
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Tunnel::shell_ref),
            field("direction", &Tunnel::direction),
            field("owner", &Tunnel::owner),
        };
    }
    bool operator==(const Tunnel&) const = default;
};
struct Send {
    std::string shell_ref;
    std::optional<std::string> text;
    std::optional<std::filesystem::path> file;  // as typed, not resolved
    std::optional<std::string> owner;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Send::shell_ref),
            field("text", &Send::text),
            field("file", &Send::file),
            field("owner", &Send::owner),
        };
    }
    bool operator==(const Send&) const = default;
};
struct Relink {
    std::string shell_ref;
    std::optional<std::string> owner;
    bool force = false;
    static constexpr auto fields() {
        return std::tuple{
            field("shell_ref", &Relink::shell_ref),
            field("owner", &Relink::owner),
            field("force", &Relink::force),
        };
    }
    bool operator==(const Relink&) const = default;
};

// Definitions beside their handlers (handlers/shell/).
void define_spawn(Command&);
void define_list(Command&);
void define_teardown(Command&);
void define_rename(Command&);
void define_cmd(Command&);
void define_drive(Command&);
void define_tunnel(Command&);
void define_send(Command&);
void define_relink(Command&);

// handlers/shell/shell_command.cpp, drive.cpp, tunnel.cpp
int handle_spawn(const Spawn&, const Invocation&);
int handle_list(const List&, const Invocation&);
int handle_teardown(const Teardown&, const Invocation&);
int handle_rename(const Rename&, const Invocation&);
int handle_cmd(const Cmd&, const Invocation&);
int handle_send(const Send&, const Invocation&);
int handle_relink(const Relink&, const Invocation&);
int handle_drive(const Drive&, const Invocation&);
int handle_tunnel(const Tunnel&, const Invocation&);

inline constexpr CommandTable table{
    row<Spawn>("spawn", define_spawn, handle_spawn),
    row<List>("list", define_list, handle_list),
    row<Teardown>("teardown", define_teardown, handle_teardown),
    row<Rename>("rename", define_rename, handle_rename),
    row<Cmd>("cmd", define_cmd, handle_cmd),
    row<Drive>("drive", define_drive, handle_drive),
    row<Tunnel>("tunnel", define_tunnel, handle_tunnel),
    row<Send>("send", define_send, handle_send),
    row<Relink>("relink", define_relink, handle_relink),
};
}  // namespace shell_action

// The chosen shell subcommand, one alternative per subcommand.
using ShellAction = RecordOf<shell_action::table>;

// The record of the subcommand chosen under `vyn shell`.
std::expected<ShellAction, ParseError> shell_record_from_matches(Matches&);

namespace command {
struct Shell {
    ShellAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Shell::action, shell_action::table)}; }
};
void define_shell(Command&);
}  // namespace command

}  // namespace vyn::cli
