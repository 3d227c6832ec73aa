// The api argument sets: the options and verbs of `vyn api`, the entry
// points that a harness's hooks and hosted shells call, with one record per
// verb (the records are api/verbs.hpp's, below the verb bodies that take
// them; their definitions are beside the verb bodies): the group's options
// and tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/verbs.hpp"
#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The sub-verb of a parsed `seal`: the missing-subcommand or
// invalid-subcommand failure when its result disagrees with the definition.
std::expected<ApiSealCommand, ParseError> api_seal_command_extract(Matches&);

// Adds the group options `--adapter` and `--manifest` (they stand between
// `api` and the verb, and no verb takes them), the verbs, and makes a verb
// required, with a bare `vyn api` printing the group's help.
void api_group_define(Command&);
// Adds the 32 verbs in their order.
void api_verbs_define(Command&);
// The record of a parsed `vyn api`: the group options, then the verb. The
// parser has already checked the line, so a failure here means the
// definition and the extraction disagree.
std::expected<ApiArgs, ParseError> api_args_extract(Matches&);
// The verb and its record, compared with the verb words in table order.
std::expected<ApiCommand, ParseError> api_command_extract(Matches&);

namespace command {
struct Api {
    ApiArgs args;
    static constexpr auto fields() { return std::tuple{flatten(&Api::args)}; }
};
void define_api(Command&);
// Runs the handler of the verb chosen.
int run_api(const Api&, const Invocation&);
}  // namespace command

}  // namespace vyn::cli
