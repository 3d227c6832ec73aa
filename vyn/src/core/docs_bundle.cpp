#include "vyn/cli/core/docs_bundle.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace vyn::cli::docs_bundle {

namespace {

std::vector<std::string_view> md_split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view md_trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string md_slug(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Inline markup over one escaped line: `code` first, so nothing inside code
// is read as markup; then **strong** and [text](target) outside it.
std::string md_inline(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool strong = false;
    while (i < text.size()) {
        if (text[i] == '`') {
            const auto end = text.find('`', i + 1);
            if (end != std::string_view::npos) {
                out += "<code>" + html_escape(text.substr(i + 1, end - i - 1)) + "</code>";
                i = end + 1;
                continue;
            }
        }
        if (text.substr(i, 2) == "**") {
            out += strong ? "</strong>" : "<strong>";
            strong = !strong;
            i += 2;
            continue;
        }
        if (text[i] == '[') {
            const auto close = text.find("](", i);
            const auto end = close == std::string_view::npos ? close : text.find(')', close);
            if (end != std::string_view::npos && text.substr(i, close - i).find('`') == std::string_view::npos) {
                out += fmt::format("<a href=\"{}\">{}</a>", html_escape(text.substr(close + 2, end - close - 2)),
                                   md_inline(text.substr(i + 1, close - i - 1)));
                i = end + 1;
                continue;
            }
        }
        out += html_escape(text.substr(i, 1));
        ++i;
    }
    if (strong) out += "</strong>";
    return out;
}

std::vector<std::string_view> md_table_cells(std::string_view row) {
    row = md_trim(row);
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    std::vector<std::string_view> cells;
    std::size_t start = 0;
    bool in_code = false;
    for (std::size_t i = 0; i <= row.size(); ++i) {
        if (i < row.size() && row[i] == '`') in_code = !in_code;
        if (i == row.size() || (row[i] == '|' && !in_code)) {
            cells.push_back(md_trim(row.substr(start, i - start)));
            start = i + 1;
        }
    }
    return cells;
}

// The number of a numbered list item ("3. text"), and where its text starts.
std::optional<std::pair<std::string_view, std::size_t>> md_numbered_item(std::string_view line) {
    const auto digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || digits > 9) return std::nullopt;
    if (line.substr(digits, 2) != ". ") return std::nullopt;
    return std::pair{line.substr(0, digits), digits + 2};
}

bool md_is_table_rule(std::string_view row) {
    row = md_trim(row);
    return row.starts_with('|') && row.find_first_not_of("|-: ") == std::string_view::npos;
}

}  // namespace

bool documented(const Command& command) {
    return !command.is_hidden && !command.is_generated_help;
}

std::string command_path_name(const CommandPath& path) {
    std::string out;
    for (const auto* command : path) {
        if (!out.empty()) out += ' ';
        out += command->name;
    }
    return out;
}

std::string command_anchor(const CommandPath& path) {
    std::string out = "cmd";
    for (std::size_t i = 1; i < path.size(); ++i) out += "-" + path[i]->name;
    return out;
}

std::string_view manifest_table_of(std::string_view record) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 35> tables{{
        {"Adapter", "[adapter]"},
        {"AdapterKind", "a word of [adapter] kind"},
        {"IdleTranslationBinary", "[message-idle-translation-binary]"},
        {"Hook", "[hooks.<event>]"},
        {"Session", "[session]"},
        {"SessionRole", "[session.<role>] (self, resume, psyche_init, psyche_resume, echo_commune, signoff, notif)"},
        {"EnvVar", "[env.<VAR>]"},
        {"EnvDirection", "a word of [env.<VAR>] direction"},
        {"History", "[history]"},
        {"HistoryStrategy", "a word of [history] strategy"},
        {"Digest", "[digest]"},
        {"DigestStrategy", "a word of [digest] strategy"},
        {"Inject", "[inject]"},
        {"InjectMethod", "a word of the [inject] lists"},
        {"Io", "[io]"},
        {"NowSignalSpec", "[io.now_signal]"},
        {"Service", "[service]"},
        {"ServiceStart", "a word of [service] start"},
        {"Identity", "[identity]"},
        {"SessionIdSource", "a word of [identity] session_id_source"},
        {"Update", "[update]"},
        {"UpdateAvenue", "a word of [update] avenue"},
        {"UpdatePost", "[update.post]"},
        {"Transport", "a word of [update] transport"},
        {"Shell", "[shell] (kind = \"shell\" adapters only)"},
        {"ShellCapability", "[shell.capabilities.<name>]"},
        {"ShellApproval", "a word of require_approval in [shell]"},
        {"OverCap", "a word of [shell] over_cap"},
        {"Broadcast", "a word of [shell] broadcast"},
        {"CommandReceipt", "a word of [shell] command_receipt"},
        {"Drive", "[shell.drive]"},
        {"Sensory", "[shell.sensory]"},
        {"Tunnel", "[shell.tunnel]"},
        {"Hint", "[[hints]]"},
        {"Manifest", "manifest.toml"},
    }};
    for (const auto& [name, table] : tables)
        if (name == record) return table;
    return {};
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string markdown_to_html(std::string_view markdown) {
    const auto lines = md_split_lines(markdown);
    std::string out;
    std::string paragraph;
    // The list open: none, "ul" or "ol".
    std::string_view in_list;
    // A paragraph's lines are joined before their markup is read, so a code
    // span or a strong run may go on over a line break.
    auto close_paragraph = [&] {
        if (!paragraph.empty()) {
            out += "<p>";
            out += md_inline(paragraph);
            out += "</p>\n";
        }
        paragraph.clear();
    };
    auto close_list = [&] {
        if (!in_list.empty()) out += fmt::format("</{}>\n", in_list);
        in_list = {};
    };
    // An item of a list of `kind` whose text starts at `from`; an indented
    // line goes on with the item above it, so a code span may go on too.
    auto list_item = [&](std::size_t& i, std::string_view kind, std::string_view open, std::size_t from) {
        close_paragraph();
        if (in_list != kind) {
            close_list();
            out += open;
            in_list = kind;
        }
        std::string item(lines[i].substr(from));
        while (i + 1 < lines.size() && lines[i + 1].starts_with("  ") && !md_trim(lines[i + 1]).empty()) {
            item += ' ';
            item += md_trim(lines[++i]);
        }
        out += "<li>";
        out += md_inline(item);
        out += "</li>\n";
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.starts_with("```")) {
            close_paragraph();
            close_list();
            out += "<pre><code>";
            for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) out += html_escape(lines[i]) + "\n";
            out += "</code></pre>\n";
            continue;
        }
        if (line.starts_with('#')) {
            close_paragraph();
            close_list();
            const auto level = std::min<std::size_t>(line.find_first_not_of('#'), 6);
            const auto text = md_trim(line.substr(level));
            out += fmt::format("<h{0} id=\"{1}\">{2}</h{0}>\n", level, md_slug(text), md_inline(text));
            continue;
        }
        if (md_trim(line).starts_with('|')) {
            close_paragraph();
            close_list();
            out += "<table>\n";
            bool header = true;
            for (; i < lines.size() && md_trim(lines[i]).starts_with('|'); ++i) {
                if (md_is_table_rule(lines[i])) continue;
                out += "<tr>";
                for (auto cell : md_table_cells(lines[i]))
                    out += fmt::format("<{0}>{1}</{0}>", header ? "th" : "td", md_inline(cell));
                out += "</tr>\n";
                header = false;
            }
            --i;
            out += "</table>\n";
            continue;
        }
        if (line.starts_with("- ")) {
            list_item(i, "ul", "<ul>\n", 2);
            continue;
        }
        if (auto numbered = md_numbered_item(line)) {
            // A list that starts elsewhere than at 1 keeps its first number.
            const auto open = numbered->first == "1" || in_list == "ol"
                                  ? std::string("<ol>\n")
                                  : fmt::format("<ol start=\"{}\">\n", numbered->first);
            list_item(i, "ol", open, numbered->second);
            continue;
        }
        if (md_trim(line).empty()) {
            close_paragraph();
            close_list();
            continue;
        }
        close_list();
        if (!paragraph.empty()) paragraph += ' ';
        paragraph += md_trim(line);
    }
    close_paragraph();
    close_list();
    return out;
}

std::string inline_to_html(std::string_view line) {
    return md_inline(line);
}

std::string first_heading(std::string_view markdown) {
    for (auto line : md_split_lines(markdown))
        if (line.starts_with("# ")) return std::string(md_trim(line.substr(2)));
    return "vyn";
}

}  // namespace vyn::cli::docs_bundle
