// Help pages. The short help (-h) shows abouts and help lines in aligned
// columns; the long help (--help) shows long abouts and long help lines, each
// entry's text below its name. Nothing is wrapped: the texts are shown as
// written.
#include "vyn/cli/core/help.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view long_indent = "          ";

struct HelpRow {
    std::string left;
    std::string text;
};

std::string positional_left(const Arg& a) {
    std::string name = a.is_required ? "<" + a.value_name_text + ">" : "[" + a.value_name_text + "]";
    return a.is_repeatable ? name + "..." : name;
}

std::string option_left(const Arg& a) {
    std::string out = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    out += a.long_name.empty() ? "" : "--" + a.long_name;
    if (a.kind == ArgKind::Option) out += " <" + a.value_name_text + ">";
    return out;
}

std::string arg_text(const Arg& a, bool long_help) {
    std::string text = long_help && !a.long_help_text.empty() ? a.long_help_text : a.help_text;
    auto append = [&](const std::string& note) {
        text += (text.empty() ? "" : long_help ? "\n\n" : " ") + note;
    };
    if (a.default_text) append(fmt::format("[default: {}]", *a.default_text));
    if (!a.possible_values.empty())
        append(fmt::format("[possible values: {}]", fmt::join(a.possible_values, ", ")));
    return text;
}

std::string indent_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty()) out += long_indent;
        out += line;
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string render_rows(const std::vector<HelpRow>& rows, bool long_help, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HelpRow& r = rows[i];
        if (long_help) {
            out += "  " + r.left + "\n";
            if (!r.text.empty()) out += indent_lines(r.text);
            if (i + 1 < rows.size()) out += "\n";
        } else if (r.text.empty()) {
            out += "  " + r.left + "\n";
        } else {
            out += fmt::format("  {:<{}}  {}\n", r.left, width, r.text);
        }
    }
    return out;
}

std::size_t widest(const std::vector<HelpRow>& rows) {
    std::size_t w = 0;
    for (const HelpRow& r : rows)
        w = std::max(w, r.left.size());
    return w;
}

std::vector<HelpRow> option_rows(const CommandPath& path, bool long_help) {
    const Command& cmd = *path.back();
    std::vector<HelpRow> rows;
    for (const Arg& a : cmd.args)
        if (a.kind != ArgKind::Positional && !a.is_hidden)
            rows.push_back({option_left(a), arg_text(a, long_help)});
    // Global arguments of the commands above, unless this command declares
    // its own argument under the same id.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        for (const Arg& a : path[i]->args)
            if (a.is_global && !a.is_hidden && cmd.find_arg(a.id) == nullptr)
                rows.push_back({option_left(a), arg_text(a, long_help)});
    std::string help_line = "Print help";
    if (cmd.has_long_help())
        help_line += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
    rows.push_back({"-h, --help", help_line});
    if (cmd.version_text) rows.push_back({"-V, --version", "Print version"});
    return rows;
}

std::string render_template(const CommandPath& path, bool long_help) {
    const Command& cmd = *path.back();
    std::vector<HelpRow> options = option_rows(path, long_help);
    std::string about = long_help && !cmd.long_about_text.empty() ? cmd.long_about_text : cmd.about_text;
    std::string after = cmd.after_help_text.empty() ? "" : "\n" + cmd.after_help_text + "\n";
    // Tags are replaced in a fixed order on the frame only, so text that a
    // replacement brings in is never read as a tag.
    const std::vector<std::pair<std::string_view, std::string>> tags{
        {"{before-help}", ""},
        {"{about-with-newline}", about.empty() ? "" : about + "\n"},
        {"{usage-heading}", "Usage:"},
        {"{usage}", usage_line(path)},
        {"{options}", render_rows(options, long_help, widest(options))},
        {"{after-help}", after},
    };
    std::string out;
    std::string_view frame = *cmd.help_template_text;
    while (!frame.empty()) {
        auto open = frame.find('{');
        out += frame.substr(0, open);
        if (open == std::string_view::npos) break;
        frame.remove_prefix(open);
        auto hit = std::ranges::find_if(tags, [&](const auto& t) { return frame.starts_with(t.first); });
        if (hit == tags.end()) {
            out += '{';
            frame.remove_prefix(1);
        } else {
            out += hit->second;
            frame.remove_prefix(hit->first.size());
        }
    }
    return out;
}

}  // namespace

std::string command_summary_line(const Command& c) {
    std::string text = c.about_text;
    if (!c.visible_alias_names.empty()) {
        std::string aliases;
        for (const auto& a : c.visible_alias_names)
            aliases += (aliases.empty() ? "" : ", ") + a;
        text += " [aliases: " + aliases + "]";
    }
    return text;
}

std::string usage_line(const CommandPath& path) {
    std::string out;
    for (const Command* c : path)
        out += (out.empty() ? "" : " ") + c->name;
    if (path.empty()) return out;
    const Command& cmd = *path.back();
    out += " [OPTIONS]";
    if (cmd.is_generated_help) return out + " [COMMAND]...";
    for (const Arg& a : cmd.args)
        if (a.kind == ArgKind::Option && a.is_required && !a.is_hidden)
            out += " --" + a.long_name + " <" + a.value_name_text + ">";
    for (const Arg& a : cmd.args)
        if (a.kind == ArgKind::Positional && !a.is_hidden) out += " " + positional_left(a);
    if (cmd.is_group) out += cmd.is_subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string render_help(const CommandPath& path, bool long_help) {
    const Command& cmd = *path.back();
    if (cmd.help_template_text) return render_template(path, long_help);

    std::string out;
    std::string about = long_help && !cmd.long_about_text.empty() ? cmd.long_about_text : cmd.about_text;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + usage_line(path) + "\n";

    std::vector<HelpRow> commands;
    for (const Command& sub : cmd.subcommands)
        if (!sub.is_hidden) commands.push_back({sub.name, command_summary_line(sub)});
    if (!commands.empty()) out += "\nCommands:\n" + render_rows(commands, false, widest(commands));

    std::vector<HelpRow> arguments;
    for (const Arg& a : cmd.args)
        if (a.kind == ArgKind::Positional && !a.is_hidden)
            arguments.push_back({positional_left(a), arg_text(a, long_help)});
    std::vector<HelpRow> options = option_rows(path, long_help);
    // Arguments and options share one column so the two lists line up.
    std::size_t width = std::max(widest(arguments), widest(options));
    if (!arguments.empty()) out += "\nArguments:\n" + render_rows(arguments, long_help, width);
    out += "\nOptions:\n" + render_rows(options, long_help, width);
    if (!cmd.after_help_text.empty()) out += "\n" + cmd.after_help_text + "\n";
    return out;
}

std::string render_version(const Command& root) {
    return fmt::format("{} {}\n", root.name, root.version_text.value_or(""));
}

std::string top_help_template(Command& root) {
    build_command_tree(root);
    std::vector<HelpRow> user;
    std::vector<HelpRow> agent;
    for (const Command& sub : root.subcommands) {
        if (sub.is_hidden) continue;
        (sub.is_for_agents ? agent : user).push_back({sub.name, command_summary_line(sub)});
    }
    auto by_name_then_text = [](const HelpRow& a, const HelpRow& b) {
        return std::tie(a.left, a.text) < std::tie(b.left, b.text);
    };
    std::ranges::sort(user, by_name_then_text);
    std::ranges::sort(agent, by_name_then_text);
    const std::size_t width = std::max(widest(user), widest(agent));
    auto block = [&](const std::vector<HelpRow>& rows) {
        std::string out;
        for (const HelpRow& r : rows)
            out += fmt::format("  {:<{}}  {}\n", r.left, width, r.text);
        return out;
    };
    return "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n" + block(user) +
           "\nAgent commands:\n" + block(agent) + "\nOptions:\n{options}{after-help}";
}

}  // namespace vyn::cli
