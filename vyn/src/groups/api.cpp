// The api argument set. Its options and subcommands are added here, in the
// order they are listed, with the conversion into ApiArgs below.
#include "vyn/cli/groups/api.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& api_args(Command& cmd) {
    return cmd.subcommand_required();
}

std::expected<ApiArgs, ParseError> api_args_from_matches(Matches& matches) {
    return action_of_undefined_group<ApiArgs>(matches);
}

}  // namespace vyn::cli
