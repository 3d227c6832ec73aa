// The serve command group: the subcommands mounted under `vyn serve`, their
// records, definitions and readers, and the group's table.
#pragma once

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The group's subcommands are not defined yet, so no command line chooses
// one of them.
namespace serve_action {
inline constexpr CommandTable<> table{};
}  // namespace serve_action

using ServeAction = RecordOf<serve_action::table>;

namespace command {
struct Serve {
    ServeAction action;
};
void define_serve(Command&);
Serve read_serve(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
