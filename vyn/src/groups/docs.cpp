#include "vyn/cli/groups/docs.hpp"

namespace vyn::cli {

Command& docs_subcommands(Command& cmd) {
    return cmd.subcommand(
        Command("url").about("Print the resolved node-local docs URL (honoring port overrides)"));
}

bool docs_has_subcommand(std::string_view name) {
    return name == "url";
}

std::expected<DocsAction, ParseError> read_docs_action(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    if (chosen->first == "url") return DocsAction::Url;
    return std::unexpected(invalid_subcommand_error(chosen->first));
}

}  // namespace vyn::cli
