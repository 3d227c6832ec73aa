// The api argument set: the options and subcommands of `vyn api`, the entry
// points that a harness's hooks call.
#pragma once

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The api verbs, one row each. None is defined yet.
namespace api_verb {
inline constexpr CommandTable<> table{};
}  // namespace api_verb

// The record of a parsed `vyn api` line. The set's options and subcommands
// are not defined yet, so no parse yields one.
struct ApiArgs {};

namespace command {
struct Api {
    ApiArgs args;
};
void define_api(Command&);
Api read_api(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
