#include "vyn/cli/program/dispatch.hpp"

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/core/help_glossary.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/handlers/root/bare.hpp"
#include "vyn/cli/program/retired_forms.hpp"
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

namespace {

// The top-level command a line names outright, so that only its subtree need
// be built: its first word (after the global --json) when a row has exactly
// that name; "" for a bare version request, which needs no subtree; none for
// anything else (root help, a bare line, an alias, a misspelling), which is
// parsed against the whole tree so its help and suggestions stay complete.
std::optional<std::string_view> named_top_level(const std::vector<std::string>& words) {
    std::size_t at = 0;
    if (at < words.size() && words[at] == "--json") ++at;
    if (at >= words.size()) return std::nullopt;
    const std::string_view first = words[at];
    if (words.size() == 1 && (first == "--version" || first == "-V")) return std::string_view();
    if (command::table.has(first)) return first;
    return std::nullopt;
}

}  // namespace

Command cli_command_for(const std::vector<std::string>& words) {
    if (auto only = named_top_level(words)) {
        Command root = attach_help_glossaries(cli_command_only(*only));
        build_command_tree(root);  // the generated help subcommands, as the whole tree has them
        return root;
    }
    return prepared_cli_command();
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
    const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
    const Command root = cli_command_for(words);
    auto matches = parse_command_line(root, words);
    if (!matches) return print_styled_help(matches.error(), style);
    auto cli = cli_from_matches(*matches);
    if (!cli) return print_styled_help(cli.error(), style);
    if (!cli->command) {
        if (root.help_template_text) return run_bare_invocation(*root.help_template_text);
        return run_bare_invocation(*prepared_cli_command().help_template_text);
    }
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

}  // namespace vyn::cli
