// The serve command group: the subcommands mounted under `vyn serve`, their
// records, definitions and readers, and the group's table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace serve_action {
struct Add {
    std::filesystem::path path;
    std::optional<std::string> as_name;
    bool operator==(const Add&) const = default;
};
struct Rm {
    std::string name_or_id;
    bool operator==(const Rm&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Lan {
    bool bootstrap = false;
    bool stop = false;
    std::optional<std::uint16_t> port;
    bool operator==(const Lan&) const = default;
};
struct LanFirewall {
    std::string broker;
    bool operator==(const LanFirewall&) const = default;
};

// groups/serve.cpp
void define_add(Command&);
void define_rm(Command&);
void define_list(Command&);
void define_lan(Command&);
void define_lan_firewall(Command&);
Add read_add(FieldReader&);
Rm read_rm(FieldReader&);
Lan read_lan(FieldReader&);
LanFirewall read_lan_firewall(FieldReader&);

// serveverb/
int handle_add(const Add&, const Invocation&);
int handle_rm(const Rm&, const Invocation&);
int handle_list(const List&, const Invocation&);
int handle_lan(const Lan&, const Invocation&);
int handle_lan_firewall(const LanFirewall&, const Invocation&);

inline constexpr CommandTable table{
    row<Add>("add", define_add, read_add, handle_add),
    row<Rm>("rm", define_rm, read_rm, handle_rm),
    row<List>("list", define_list, no_fields, handle_list),
    row<Lan>("lan", define_lan, read_lan, handle_lan),
    row<LanFirewall>("lan-firewall", define_lan_firewall, read_lan_firewall, handle_lan_firewall),
};
}  // namespace serve_action

// The chosen serve subcommand, one alternative per subcommand.
using ServeAction = RecordOf<serve_action::table>;

namespace command {
struct Serve {
    ServeAction action;
};
void define_serve(Command&);
Serve read_serve(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
