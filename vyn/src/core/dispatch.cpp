#include "vyn/cli/core/dispatch.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/core/help_glossary.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/core/retired_forms.hpp"
#include "vyn/cli/handlers/root/bare.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

std::string unstyled(std::string_view text) {
    return std::string(text);
}

std::string styled_for_stdout(std::string_view text) {
    return style_guidance_text(text, stdout_use_color());
}

Command prepared_cli_command() {
    Command root = attach_help_glossaries(cli_command());
    std::string frame = top_help_template(root);
    root.help_template(std::move(frame));
    return root;
}

int print_styled_help(const ParseError& error, const StyleFn& style) {
    switch (error.kind) {
        case ParseError::Kind::DisplayHelp:
        case ParseError::Kind::DisplayHelpOnMissing:
            print_stdout(style(error.message));
            return 0;
        case ParseError::Kind::DisplayVersion:
            print_stdout(error.message);
            return 0;
        default:
            print_stderr(error.report());
            return 2;
    }
}

int dispatch_command(const std::vector<std::string>& args, const CommandRunner& run, const StyleFn& style) {
    if (auto refusal = knock_retired_flag_check(args)) {
        proto::emit_line(*refusal);
        return 1;
    }
    if (auto refusal = endpoint_run_retired(args)) {
        proto::emit_block(style_guidance_text(*refusal, stderr_use_color()));
        return 2;
    }
    const Command root = prepared_cli_command();
    const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
    auto matches = parse_command_line(root, words);
    if (!matches) return print_styled_help(matches.error(), style);
    auto cli = cli_from_matches(*matches);
    if (!cli) return print_styled_help(cli.error(), style);
    if (!cli->command) return run_bare_invocation(*root.help_template_text);
    return run(*cli);
}

int run_builtin_command(Cli& cli) {
    // Before any command reads or writes the home: a home that other users can
    // reach into would show them every queued message and key. (The hidden
    // `vyn vyn` only names the program and touches nothing.)
    if (!std::holds_alternative<command::Vyn>(*cli.command)) store::home_make_private();
    // The table adds each command's name to the path as it goes down.
    const Invocation invocation{cli.json, {}, {}};
    return command::table.run(*cli.command, invocation);
}

int report_not_built(const Invocation& invocation) {
    proto::emit_line(fmt::format("NOT_BUILT: `vyn {}` is not part of this build yet; nothing was done",
                                 invocation.path.empty() ? invocation.command : invocation.path));
    return 1;
}

}  // namespace vyn::cli
