// The serve command group: the subcommands mounted under `vyn serve`, their
// records with their field tables, and the group's table.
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
    static constexpr auto fields() {
        return std::tuple{field("path", &Add::path), field("as_name", &Add::as_name)};
    }
    bool operator==(const Add&) const = default;
};
struct Rm {
    std::string name_or_id;
    static constexpr auto fields() { return std::tuple{field("name_or_id", &Rm::name_or_id)}; }
    bool operator==(const Rm&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Lan {
    bool bootstrap = false;
    bool stop = false;
    std::optional<std::uint16_t> port;
    static constexpr auto fields() {
        return std::tuple{
            field("bootstrap", &Lan::bootstrap),
            field("stop", &Lan::stop),
            field("port", &Lan::port),
        };
    }
    bool operator==(const Lan&) const = default;
};
struct LanFirewall {
    std::string broker;
    static constexpr auto fields() { return std::tuple{field("broker", &LanFirewall::broker)}; }
    bool operator==(const LanFirewall&) const = default;
};

// groups/serve.cpp
void define_add(Command&);
void define_rm(Command&);
void define_list(Command&);
void define_lan(Command&);
void define_lan_firewall(Command&);

// serveverb/
int handle_add(const Add&, const Invocation&);
int handle_rm(const Rm&, const Invocation&);
int handle_list(const List&, const Invocation&);
int handle_lan(const Lan&, const Invocation&);
int handle_lan_firewall(const LanFirewall&, const Invocation&);

inline constexpr CommandTable table{
    row<Add>("add", define_add, handle_add),
    row<Rm>("rm", define_rm, handle_rm),
    row<List>("list", define_list, handle_list),
    row<Lan>("lan", define_lan, handle_lan),
    row<LanFirewall>("lan-firewall", define_lan_firewall, handle_lan_firewall),
};
}  // namespace serve_action

// The chosen serve subcommand, one alternative per subcommand.
using ServeAction = RecordOf<serve_action::table>;

namespace command {
struct Serve {
    ServeAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Serve::action, serve_action::table)}; }
};
void define_serve(Command&);
}  // namespace command

}  // namespace vyn::cli
