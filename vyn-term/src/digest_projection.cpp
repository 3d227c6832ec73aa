#include "vyn/term/digest_projection.hpp"

#include <utility>

namespace vyn::term {

namespace {

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

bool utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string truncate_arg(std::string_view text, std::uint64_t limit) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (utf8_continuation(text[i])) continue;
        if (chars == limit) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

Digest project_digest(const std::vector<DigestItem>& items, const DigestConfig& config) {
    Digest digest;
    auto& turns = digest.turns;
    auto current = [&turns]() -> Turn& {
        if (turns.empty()) turns.emplace_back();
        return turns.back();
    };
    for (const auto& item : items) {
        if (const auto* rec = std::get_if<DigestItem::Record>(&item.value)) {
            const DigestRecord& r = rec->record;
            switch (r.role) {
                case DigestRole::Input:
                    turns.push_back(
                        Turn{.input = r.text, .entries = {}, .input_seq = rec->seq, .partial = false});
                    break;
                case DigestRole::Agent:
                    current().entries.push_back({DigestEntry::Agent{r.text, rec->seq, r.ts}});
                    break;
                case DigestRole::Tool: {
                    // A tool record without its tool object (only a caller
                    // that skipped the contract check can make one) is named
                    // by its text.
                    ToolUse use =
                        r.tool ? ToolUse{r.tool->name, truncate_arg(r.tool->arg, config.arg_truncation)}
                               : ToolUse{r.text, ""};
                    auto& entries = current().entries;
                    auto* sprint = entries.empty()
                                       ? nullptr
                                       : std::get_if<DigestEntry::ToolSprint>(&entries.back().value);
                    if (config.sprint_collapse && sprint != nullptr) {
                        sprint->tools.push_back(std::move(use));
                    } else {
                        entries.push_back({DigestEntry::ToolSprint{{std::move(use)}, rec->seq, r.ts}});
                    }
                    break;
                }
            }
        } else if (const auto* ctx = std::get_if<DigestItem::Context>(&item.value)) {
            current().entries.push_back(
                {DigestEntry::Context{ctx->context.context_kind, ctx->context.body, ctx->context.ts}});
        } else if (const auto* b = std::get_if<DigestItem::Boundary>(&item.value)) {
            current().entries.push_back({DigestEntry::Boundary{b->kind, b->ts}});
        }
    }
    if (turns.size() > config.window_turns) {
        turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(config.window_turns));
    }
    if (!turns.empty() && !config.idle) turns.back().partial = true;
    return digest;
}

TranscriptProjection transcript_projection(const std::vector<std::string>& lines,
                                           const DigestConfig& config) {
    TranscriptProjection out;
    std::vector<DigestItem> items;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (blank(line)) continue;
        auto record = project_transcript_text(line);
        if (!record) {
            out.dropped.push_back({i + 1, line, std::move(record.error())});
            continue;
        }
        ++out.parsed;
        items.push_back({DigestItem::Record{std::move(*record), i}});
    }
    out.digest = project_digest(items, config);
    return out;
}

}  // namespace vyn::term
