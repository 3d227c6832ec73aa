#include "vyn/live/live/history_fetch.hpp"

#include <fmt/format.h>

#include "vyn/live/live/turns.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::live {

namespace {

DigestFillError fill_error(DigestFillError::Kind kind, std::optional<runtime::RuntimeError> cause = std::nullopt,
                           std::string detail = {}, std::optional<std::int32_t> code = std::nullopt) {
    DigestFillError e;
    e.kind = kind;
    e.cause = std::move(cause);
    e.detail = std::move(detail);
    e.exit_code = code;
    return e;
}

HistoryFetchError fetch_error(HistoryFetchError::Kind kind, std::string field = {},
                              std::optional<runtime::RuntimeError> cause = std::nullopt, std::string detail = {},
                              std::optional<std::int32_t> code = std::nullopt) {
    HistoryFetchError e;
    e.kind = kind;
    e.field = std::move(field);
    e.cause = std::move(cause);
    e.detail = std::move(detail);
    e.exit_code = code;
    return e;
}

}  // namespace

std::vector<std::string> line_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        // Unicode white space at the end goes too (a no-break space, an ideographic space).
        const auto trimmed = proto::trim_unicode_white_space(line);
        if (trimmed.empty()) continue;
        line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
        out.emplace_back(line);
    }
    return out;
}

std::string DigestFillError::text() const {
    switch (kind) {
        case Kind::NoSource:
            return "[digest] has no resolvable source (no `source` and no [history] locate_template)";
        case Kind::Fill:
            return "[digest] source/extractor fill failed: " + (cause ? cause->text() : std::string());
        case Kind::Read:
            return "reading the digest source failed: " + detail;
        case Kind::Extractor:
            return "digest extractor failed: " + (cause ? cause->text() : std::string());
        case Kind::Exited:
            return fmt::format("digest extractor exited {}: {}", exit_code_text(exit_code),
                               proto::trim_unicode_white_space(detail));
    }
    return {};
}

std::expected<std::vector<std::string>, DigestFillError> digest_fill(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateVars& vars, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& adapter_dir) {
    auto output = digest_fill_output(digest, history, vars, timeout, adapter_dir);
    if (!output) return std::unexpected(std::move(output.error()));
    return line_list(*output);
}

std::expected<std::string, DigestFillError> digest_fill_output(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateVars& vars, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& adapter_dir) {
    std::expected<runtime::RoleOutput, runtime::RuntimeError> run;
    if (digest.strategy == runtime::manifest::DigestStrategy::Fetcher) {
        run = runtime::run_command_template(digest.extractor, vars, timeout, std::nullopt, adapter_dir);
    } else {
        std::optional<std::string> source = digest.source;
        if (!source && history) source = history->locate_template;
        if (!source) return std::unexpected(fill_error(DigestFillError::Kind::NoSource));
        auto path = runtime::expand_template_word(*source, vars);
        if (!path) return std::unexpected(fill_error(DigestFillError::Kind::Fill, path.error()));
        auto bytes = sys::read_file(std::filesystem::path(*path));
        if (!bytes)
            return std::unexpected(
                fill_error(DigestFillError::Kind::Read, std::nullopt, bytes.error().message()));
        auto filled = vars;
        filled["source"] = *path;
        run = runtime::run_command_template(digest.extractor, filled, timeout, std::move(*bytes), adapter_dir);
    }
    if (!run) return std::unexpected(fill_error(DigestFillError::Kind::Extractor, run.error()));
    if (!runtime::output_succeeded(*run))
        return std::unexpected(
            fill_error(DigestFillError::Kind::Exited, std::nullopt, std::move(run->stderr), run->exit_code));
    return std::move(run->stdout);
}

std::expected<std::vector<std::string>, HistoryFetchError> history_fetch(
    const runtime::manifest::History& history, const runtime::TemplateVars& vars, std::string_view id,
    std::optional<std::string_view> parent, std::chrono::nanoseconds timeout) {
    using Kind = HistoryFetchError::Kind;
    auto missing = [](std::string field) { return std::unexpected(fetch_error(Kind::MissingField, std::move(field))); };
    std::expected<runtime::RoleOutput, runtime::RuntimeError> run;
    switch (history.strategy) {
        case runtime::manifest::HistoryStrategy::Fetcher:
            if (!history.fetcher) return missing("fetcher");
            run = runtime::run_command_template_plain(*history.fetcher, vars, timeout, std::nullopt);
            break;
        case runtime::manifest::HistoryStrategy::LocateNormalize: {
            if (!history.locate_template) return missing("locate_template");
            if (!history.normalize_command) return missing("normalize_command");
            auto path = runtime::expand_template_word(*history.locate_template, vars);
            if (!path) return std::unexpected(fetch_error(Kind::RuntimeFailure, {}, path.error()));
            auto bytes = sys::read_file(std::filesystem::path(*path));
            if (!bytes) return std::unexpected(fetch_error(Kind::Io, {}, std::nullopt, bytes.error().message()));
            run = runtime::run_command_template_plain(*history.normalize_command, vars, timeout, std::move(*bytes));
            break;
        }
        case runtime::manifest::HistoryStrategy::Native: {
            auto dir = store::endpoint_dir(id, parent);
            if (!dir) return std::unexpected(fetch_error(Kind::Io, {}, std::nullopt, dir.error().text()));
            auto text = sys::read_file(*dir / "history.log");
            if (!text) {
                if (text.error() == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
                return std::unexpected(fetch_error(Kind::Io, {}, std::nullopt, text.error().message()));
            }
            return line_list(*text);
        }
    }
    if (!run) return std::unexpected(fetch_error(Kind::RuntimeFailure, {}, run.error()));
    if (!runtime::output_succeeded(*run))
        return std::unexpected(fetch_error(Kind::Exited, {}, std::nullopt, std::move(run->stderr), run->exit_code));
    return line_list(run->stdout);
}

}  // namespace vyn::live
