#include "vyn/cli/handlers/endpoint/digest_views.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/daemon/lifecycle/shell_listing.hpp"

namespace vyn::cli {

namespace {

bool views_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Collapsed, then with what is left of control characters replaced.
std::string views_shown(std::string_view text) {
    return daemon::lifecycle::listing_safe_text(collapse_whitespace(text));
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (views_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

std::string tool_label(const term::ToolUse& tool) {
    if (tool.arg.empty()) return tool.name;
    return fmt::format("{}({})", tool.name, tool.arg);
}

std::string render_digest_text(const std::vector<term::Turn>& turns) {
    std::string out;
    for (const auto& turn : turns) {
        if (turn.input) out += fmt::format("\u00bb {}\n", views_shown(*turn.input));
        for (const auto& entry : turn.entries) {
            if (const auto* agent = std::get_if<term::DigestEntry::Agent>(&entry.value)) {
                auto text = views_shown(agent->text);
                if (!text.empty()) out += fmt::format("  {}\n", text);
            } else if (const auto* sprint = std::get_if<term::DigestEntry::ToolSprint>(&entry.value)) {
                std::string labels;
                for (std::size_t i = 0; i < sprint->tools.size(); ++i) {
                    if (i > 0) labels += ", ";
                    labels += daemon::lifecycle::listing_safe_text(tool_label(sprint->tools[i]));
                }
                out += fmt::format("  used: {}\n", labels);
            } else if (const auto* cut = std::get_if<term::DigestEntry::Boundary>(&entry.value)) {
                out += fmt::format("\u2500\u2500 /{} \u2500\u2500\n", daemon::lifecycle::listing_safe_text(cut->kind));
            } else {
                const auto& context = std::get<term::DigestEntry::Context>(entry.value);
                out += fmt::format("  + [{}] {}\n", daemon::lifecycle::listing_safe_text(context.kind),
                                   views_shown(context.body));
            }
        }
    }
    return out;
}

std::string digest_json_text(const term::Digest& digest) {
    try {
        return term::digest_json_line(digest);
    } catch (...) {
        return "{}";
    }
}

std::string digest_update_json_text(const hubs::digesthub::DigestUpdate& update) {
    try {
        return hubs::digesthub::digest_update_text(update);
    } catch (...) {
        return "{}";
    }
}

RenderedDigest render_digest_view(const DigestView& view, std::uint64_t version, bool json, std::string_view id) {
    RenderedDigest out;
    if (json) {
        auto doc = nlohmann::ordered_json::parse(digest_json_text(view.digest), nullptr, false);
        if (!doc.is_object()) doc = nlohmann::ordered_json::object();
        doc["version"] = version;
        if (view.after_predates_window) doc["after_predates_window"] = true;
        out.text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return out;
    }
    const auto shown_id = daemon::lifecycle::listing_safe_text(id);
    out.text = render_digest_text(view.digest.turns);
    if (view.after_predates_window)
        out.notes.push_back(
            fmt::format("DIGEST_AFTER_PREDATES_WINDOW:{} \u2014 cursor predates the window; full window returned",
                        shown_id));
    out.notes.push_back(fmt::format("DIGEST:{} version={}", shown_id, version));
    return out;
}

std::string digest_follow_text(const hubs::digesthub::DigestUpdate& update, bool json) {
    if (json) return digest_update_json_text(update) + "\n";
    return render_digest_text(update.turns);
}

}  // namespace vyn::cli
