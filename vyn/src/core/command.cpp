#include "vyn/cli/core/command.hpp"

#include <algorithm>
#include <utility>

namespace vyn::cli {

namespace {

std::string kebab(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string upper(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

Arg flag(std::string id) {
    Arg a;
    a.kind = ArgKind::Flag;
    a.long_name = kebab(id);
    a.value_name_text = upper(id);
    a.id = std::move(id);
    return a;
}

Arg option(std::string id) {
    Arg a = flag(std::move(id));
    a.kind = ArgKind::Option;
    return a;
}

Arg positional(std::string id) {
    Arg a;
    a.kind = ArgKind::Positional;
    a.value_name_text = upper(id);
    a.id = std::move(id);
    return a;
}

Arg& Arg::one_of(std::vector<std::string> words) {
    possible_values = std::move(words);
    parser = [words = possible_values](std::string_view text) -> std::expected<std::string, std::string> {
        if (std::ranges::find(words, text) != words.end()) return std::string(text);
        std::string list;
        for (const std::string& w : words)
            list += (list.empty() ? "" : ", ") + w;
        return std::unexpected("possible values: " + list);
    };
    return *this;
}

std::string Arg::display() const {
    if (kind == ArgKind::Positional) return "<" + value_name_text + ">" + (is_repeatable ? "..." : "");
    std::string out = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
    if (kind == ArgKind::Option) out += " <" + value_name_text + ">";
    return out;
}

const Command* Command::find_subcommand(std::string_view word) const {
    for (const Command& sub : subcommands) {
        if (sub.name == word) return &sub;
        if (std::ranges::find(sub.visible_alias_names, word) != sub.visible_alias_names.end()) return &sub;
        if (std::ranges::find(sub.hidden_alias_names, word) != sub.hidden_alias_names.end()) return &sub;
    }
    return nullptr;
}

Command* Command::find_subcommand_mut(std::string_view word) {
    return const_cast<Command*>(std::as_const(*this).find_subcommand(word));
}

const Arg* Command::find_arg(std::string_view id) const {
    for (const Arg& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

Arg* Command::find_arg_mut(std::string_view id) {
    return const_cast<Arg*>(std::as_const(*this).find_arg(id));
}

bool Command::has_long_help() const {
    if (!long_about_text.empty()) return true;
    return std::ranges::any_of(args, [](const Arg& a) { return !a.is_hidden && !a.long_help_text.empty(); });
}

}  // namespace vyn::cli
