#include "vyn/brain/pulse/live_pipeline.hpp"

#include "vyn/live/live/history_fetch.hpp"
#include "vyn/live/live/ingest.hpp"
#include "vyn/live/live/psyche_context.hpp"
#include "vyn/live/live/turns.hpp"
#include "vyn/msg/history.hpp"
#include "vyn/policy/engineroom/seat_text.hpp"
#include "vyn/runtime/exec/runtime.hpp"

namespace vyn::brain::pulse {

namespace {

std::vector<std::string> pipeline_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<live::PendingNote> pipeline_note(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return live::PendingNote{*path, false};
}

class PipelineLiveContext final : public LiveContext {
  public:
    explicit PipelineLiveContext(live::LiveHooks hooks) : hooks_(std::move(hooks)) {}

    // The worker records a COMMUNE event only for an entry with both flags
    // clear, which is a commune note that was not held back: a held-back note
    // is flagged stale, a signoff note duplicate.
    std::expected<std::vector<IngestedEntry>, std::string> ingest_dir(std::string_view endpoint_id,
                                                                      const std::filesystem::path& dir,
                                                                      std::string_view project_anchor,
                                                                      std::uint64_t now_ms,
                                                                      std::uint64_t window_ms) override {
        auto notes = live::ingest_drop_dir(dir, endpoint_id, project_anchor, now_ms, window_ms);
        if (!notes) return std::unexpected(notes.error().text());
        std::vector<IngestedEntry> entries;
        entries.reserve(notes->size());
        for (auto& note : *notes)
            entries.push_back(IngestedEntry{std::move(note.content), note.kept, note.kind == live::NoteKind::Signoff});
        return entries;
    }

    std::expected<BriefIngest, std::string> ingest_brief(std::string_view endpoint_id, std::string_view brief,
                                                         std::string_view project_anchor, std::uint64_t now_ms,
                                                         std::uint64_t window_ms) override {
        auto ingested = live::ingest_note_text(endpoint_id, project_anchor, brief, now_ms, window_ms);
        if (!ingested) {
            live::EchoError route;
            route.kind = live::EchoError::Kind::Route;
            route.detail = ingested.error().text();
            return std::unexpected(route.text());
        }
        return BriefIngest{ingested->deferred.has_value()};
    }

    std::string compose_fresh_context(std::string_view endpoint_id, std::string_view project_anchor,
                                      const std::optional<std::filesystem::path>& commune_note,
                                      const std::optional<std::filesystem::path>& signoff_note) override {
        return live::compose_psyche_context(hooks_, endpoint_id, project_anchor, pipeline_note(commune_note),
                                            pipeline_note(signoff_note))
            .value_or(std::string());
    }

    // Any failure reads as no history.
    std::string read_history(const LiveCall& call) override {
        const auto* runtime = dynamic_cast<const runtime::Runtime*>(&call.runner);
        if (!runtime || !runtime->manifest.history || !runtime->endpoint_id) return {};
        auto lines =
            live::history_fetch(*runtime->manifest.history, call.vars, *runtime->endpoint_id, std::nullopt, call.budget);
        if (!lines) return {};
        std::string text;
        for (const auto& line : *lines) {
            text += line;
            text += '\n';
        }
        return text;
    }

    std::expected<std::string, LiveError> psyche_turn(const LiveCall& call, std::string_view input) override {
        auto answer = live::run_psyche_resume(call.runner, call.vars, input, call.budget);
        if (answer) return std::move(*answer);
        const auto& error = answer.error();
        return std::unexpected(LiveError{error.text(), live::psyche_turn_is_timeout(error),
                                         error.kind == live::PsycheTurnError::Kind::Exited ? error.exit_code
                                                                                           : std::nullopt});
    }

    std::vector<RelayItem> parse_answer(std::string_view answer) override {
        std::vector<RelayItem> items;
        for (auto& reply : live::parse_psyche_replies(answer)) {
            items.push_back(RelayItem{
                reply.kind == live::PsycheReply::Kind::Reply ? RelayKind::Reply : RelayKind::Notify,
                std::move(reply.body)});
        }
        return items;
    }

    std::expected<std::string, LiveError> echo(const LiveCall& call, std::string_view endpoint_id,
                                               std::string_view history) override {
        auto brief =
            live::run_echo_commune(call.runner, hooks_, endpoint_id, call.vars, pipeline_lines(history), call.budget);
        if (brief) return std::move(*brief);
        const auto& error = brief.error();
        return std::unexpected(LiveError{error.text(), live::echo_error_is_timeout(error),
                                         error.kind == live::EchoError::Kind::Exited ? error.exit_code
                                                                                     : std::nullopt});
    }

    // A sweep that cannot remove the note leaves it for the next one. The
    // directory comes as configured: a relative one has no working directory
    // to resolve against here and is left alone rather than taken against the
    // process's own.
    void signoff_sweep(std::string_view endpoint_id, const std::filesystem::path& signoff_dir) override {
        if (!signoff_dir.is_absolute()) return;
        (void)live::sweep_signoff_sentinel(signoff_dir, endpoint_id);
    }

  private:
    live::LiveHooks hooks_;
};

}  // namespace

live::LiveHooks live_hooks_default() {
    live::LiveHooks hooks;
    hooks.history_append = [](std::string_view id, std::string_view kind, std::string_view body) {
        msg::history_append(id, kind, body);
    };
    hooks.read_live_role = [](const store::Path& root, std::string_view id) -> std::optional<std::string> {
        auto role = policy::engineroom::read_live_role(root, id);
        if (!role) return std::nullopt;
        return std::move(*role);
    };
    return hooks;
}

std::unique_ptr<LiveContext> live_pipeline_new(live::LiveHooks hooks) {
    return std::make_unique<PipelineLiveContext>(std::move(hooks));
}

}  // namespace vyn::brain::pulse
