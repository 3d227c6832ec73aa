#include "vyn/live/digest/digest_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/history/text_logs.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/term/digest_projection.hpp"

namespace vyn::live::digest {

namespace {

using term::DigestItem;

void builder_diagnostic(const DigestSources& sources, std::string_view line) {
    if (sources.diagnostic)
        sources.diagnostic(line);
    else
        (void)proto::emit_line(line);
}

// The lines of digest.log; nothing when it is absent, unreadable or longer
// than the log bound.
std::optional<std::vector<std::string>> builder_log_lines(const std::filesystem::path& endpoint_dir) {
    auto text = sys::read_file_bounded(endpoint_dir / store::digest_log_name, proto::limits::digest_log_bytes);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

bool builder_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::vector<DigestItem> builder_context_items(const std::vector<std::string>& lines) {
    std::vector<DigestItem> out;
    for (const auto& line : lines)
        if (auto context = term::parse_context_line(line)) out.push_back(DigestItem{DigestItem::Context{*context}});
    return out;
}

std::vector<DigestItem> builder_log_records(std::string_view id, const std::vector<std::string>& lines,
                                            const DigestSources& sources) {
    std::vector<DigestItem> out;
    std::uint64_t dropped = 0;
    std::uint64_t first_line = 0;
    std::string first_reason;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (builder_blank(line) || term::parse_context_line(line)) continue;
        auto record = term::project_transcript_text(line);
        if (record) {
            out.push_back(DigestItem{DigestItem::Record{std::move(*record), i}});
            continue;
        }
        if (dropped++ == 0) {
            first_line = i + 1;
            first_reason = record.error();
        }
    }
    if (dropped > 0)
        builder_diagnostic(sources, fmt::format("DIGEST_SKIP:{} dropped={} first_line={} reason={}", id, dropped,
                                                first_line, first_reason));
    return out;
}

struct BuilderAdapter {
    std::filesystem::path dir;
    std::string name;
    runtime::manifest::Manifest manifest;
};

std::vector<SessionSpan> builder_spans(const std::filesystem::path& endpoint_dir,
                                       const std::optional<std::string>& info_session) {
    std::vector<SessionSpan> spans;
    for (const auto& entry : store::sessions_log_tail(endpoint_dir, digest_session_spans))
        spans.push_back(SessionSpan{entry.session_id, std::string(store::session_trigger_name(entry.trigger)),
                                    entry.ts, entry.ordinal.value_or(0)});
    if (spans.empty() && info_session) spans.push_back(SessionSpan{*info_session, "boot", std::nullopt, 0});
    return spans;
}

std::vector<DigestItem> builder_extractor_records(std::string_view id, const std::filesystem::path& endpoint_dir,
                                                  const std::optional<store::InfoJson>& info,
                                                  const std::optional<std::string>& info_session,
                                                  const BuilderAdapter& adapter, const DigestSources& sources) {
    std::vector<DigestItem> out;
    const auto& section = *adapter.manifest.digest;
    std::uint64_t dropped = 0;
    std::string first_session;
    std::uint64_t first_line = 0;
    std::string first_reason;
    std::map<std::string, std::string, std::less<>> captured;
    if (info) captured.insert(info->read_env.begin(), info->read_env.end());
    const auto spans = builder_spans(endpoint_dir, info_session);
    for (std::size_t position = 0; position < spans.size(); ++position) {
        const auto& span = spans[position];
        if (position > 0) out.push_back(DigestItem{DigestItem::Boundary{span.trigger, span.ts}});
        runtime::TemplateVars vars;
        vars["id"] = std::string(id);
        vars["session_id"] = span.session_id;
        runtime::template_vars_set_adapter(vars, adapter.dir, adapter.name);
        runtime::manifest_inject_env(vars, adapter.manifest, captured);
        if (info && info->cwd && !vars.contains("cwd")) vars["cwd"] = *info->cwd;
        if (!sources.fill) continue;
        auto lines = sources.fill(
            DigestFillArgs{section, adapter.manifest.history, vars, digest_fill_limit, adapter.dir});
        if (!lines) continue;
        for (std::size_t i = 0; i < lines->size(); ++i) {
            auto record = term::project_transcript_text((*lines)[i]);
            if (record) {
                out.push_back(DigestItem{
                    DigestItem::Record{std::move(*record), (span.ordinal << 32) | static_cast<std::uint64_t>(i)}});
                continue;
            }
            if (dropped++ == 0) {
                first_session = span.session_id;
                first_line = i + 1;
                first_reason = record.error();
            }
        }
    }
    if (dropped > 0)
        builder_diagnostic(sources, fmt::format("DIGEST_SKIP:{} dropped={} first_session={} first_line={} reason={}",
                                                id, dropped, first_session, first_line, first_reason));
    return digest_prune_sessions(std::move(out));
}

std::string_view builder_item_ts(const DigestItem& item) {
    if (const auto* record = std::get_if<DigestItem::Record>(&item.value))
        return record->record.ts ? std::string_view(*record->record.ts) : std::string_view();
    if (const auto* context = std::get_if<DigestItem::Context>(&item.value))
        return context->context.ts ? std::string_view(*context->context.ts) : std::string_view();
    const auto& boundary = std::get<DigestItem::Boundary>(item.value);
    return boundary.ts ? std::string_view(*boundary.ts) : std::string_view();
}

}  // namespace

term::DigestConfig resolve_digest_config(const std::optional<runtime::manifest::Digest>& section,
                                         const DigestOverride& override_) {
    term::DigestConfig config;
    config.window_turns = 3;
    config.arg_truncation = 25;
    config.sprint_collapse = true;
    if (section) {
        if (section->window_turns) config.window_turns = *section->window_turns;
        if (section->arg_truncation) config.arg_truncation = *section->arg_truncation;
        if (section->sprint_collapse) config.sprint_collapse = *section->sprint_collapse;
    }
    if (override_.window_turns) config.window_turns = *override_.window_turns;
    if (override_.arg_truncation) config.arg_truncation = *override_.arg_truncation;
    if (override_.sprint_collapse) config.sprint_collapse = *override_.sprint_collapse;
    return config;
}

std::vector<DigestItem> digest_prune_sessions(std::vector<DigestItem> items) {
    std::unordered_map<std::string, std::uint64_t> latest;
    for (const auto& item : items)
        if (const auto* record = std::get_if<DigestItem::Record>(&item.value)) {
            auto& at = latest[term::digest_record_key(record->record)];
            at = std::max(at, record->seq >> 32);
        }
    std::vector<DigestItem> out;
    std::optional<DigestItem> pending;
    bool seen_record = false;
    for (auto& item : items) {
        if (std::holds_alternative<DigestItem::Context>(item.value)) {
            out.push_back(std::move(item));
            continue;
        }
        if (std::holds_alternative<DigestItem::Boundary>(item.value)) {
            if (seen_record) pending = std::move(item);
            continue;
        }
        const auto& record = std::get<DigestItem::Record>(item.value);
        if ((record.seq >> 32) < latest[term::digest_record_key(record.record)]) continue;
        if (pending) out.push_back(std::move(*pending));
        pending.reset();
        seen_record = true;
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<DigestItem> digest_merge_context(std::vector<DigestItem> records, std::vector<DigestItem> contexts) {
    if (contexts.empty()) return records;
    std::vector<DigestItem> all = std::move(records);
    all.insert(all.end(), std::make_move_iterator(contexts.begin()), std::make_move_iterator(contexts.end()));
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Positions are unique, so the sort on (ts, position) is total.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        const auto ta = builder_item_ts(all[a]);
        const auto tb = builder_item_ts(all[b]);
        if (ta != tb) return ta < tb;
        return a < b;
    });
    std::vector<DigestItem> out;
    out.reserve(all.size());
    for (auto i : order) out.push_back(std::move(all[i]));
    return out;
}

term::Digest build_endpoint_digest(std::string_view id, const DigestOverride& override_,
                                   const DigestSources& sources) {
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(sources.home), id);
    if (!dir) return term::project_digest({}, resolve_digest_config(std::nullopt, override_));
    const auto& endpoint_dir = *dir;

    const auto info = store::info_read(endpoint_dir);
    std::optional<std::string> info_session;
    if (info && !info->session_id.empty()) info_session = info->session_id;

    std::optional<BuilderAdapter> adapter;
    if (info && info->adapter) {
        auto loaded = runtime::registry::registry_load_option(store::adapters_dir_in(sources.home), *info->adapter);
        if (loaded)
            adapter = BuilderAdapter{std::filesystem::path(loaded->first.source_dir), loaded->first.name,
                                     std::move(loaded->second)};
    }
    const bool extractor = adapter && adapter->manifest.digest.has_value();

    auto config = resolve_digest_config(adapter ? adapter->manifest.digest : std::nullopt, override_);
    config.idle = store::is_idle_in(endpoint_dir);

    const auto lines = builder_log_lines(endpoint_dir);
    auto contexts = lines ? builder_context_items(*lines) : std::vector<DigestItem>{};
    auto records = extractor ? builder_extractor_records(id, endpoint_dir, info, info_session, *adapter, sources)
                   : lines   ? builder_log_records(id, *lines, sources)
                             : std::vector<DigestItem>{};
    return term::project_digest(digest_merge_context(std::move(records), std::move(contexts)), config);
}

}  // namespace vyn::live::digest
