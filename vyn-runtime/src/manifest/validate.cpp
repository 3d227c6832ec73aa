// Reading a manifest text and the cross-field rules over the finished record.
#include "vyn/runtime/manifest/validate.hpp"

#include <fmt/format.h>

#include "escape.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/store/serving/docs_dir.hpp"
#include "vyn/store/serving/served_names.hpp"

namespace vyn::runtime::manifest {

namespace {

using proto::is_blank;

std::unexpected<ManifestError> invalid(std::string message) {
    return std::unexpected(ManifestError::invalid(std::move(message)));
}

std::expected<void, ManifestError> check_header(const Adapter& a) {
    if (is_blank(a.name)) return invalid("adapter.name must not be empty");
    if (is_blank(a.version))
        return invalid(fmt::format("adapter '{}': version must not be empty", escape_controls(a.name)));
    if (a.web_short_path)
        if (auto ok = store::check_web_short_path(*a.web_short_path); !ok) return invalid(ok.error().text());
    // judged by the syntax of every platform, so a manifest reads alike on every node
    if (a.docs_dir)
        if (auto ok = store::check_docs_dir(escape_controls(a.name), *a.docs_dir); !ok)
            return invalid(ok.error().text());
    return {};
}

std::expected<void, ManifestError> check_kind(const Manifest& m) {
    const std::string name = escape_controls(m.adapter.name);
    if (m.adapter.kind == AdapterKind::Shell && !m.shell)
        return invalid(fmt::format("shell adapter '{}' is missing its [shell] section", name));
    if (m.adapter.kind == AdapterKind::Harness && m.shell)
        return invalid(fmt::format(
            "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
    return {};
}

std::expected<void, ManifestError> check_service(const Manifest& m) {
    if (!m.service) return {};
    if (is_blank(m.service->command))
        return invalid(fmt::format(
            "adapter '{}': [service].command must not be empty — a declared service means vyn-core owns and "
            "supervises a process",
            escape_controls(m.adapter.name)));
    if (m.service->stop_grace_ms == 0)
        return invalid(fmt::format(
            "adapter '{}': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace "
            "deadline, and a zero grace leaves no window to exit in",
            escape_controls(m.adapter.name)));
    return {};
}

std::expected<void, ManifestError> check_shell(const Manifest& m) {
    if (!m.shell) return {};
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable)
        return invalid(
            "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
            "tunnel's opaque wire");
    for (const auto& [cap, c] : m.shell->capabilities)
        if (c.class_key && c.require_approval == ShellApproval::None)
            return invalid(
                fmt::format("[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                            "(remembered|always) — a "
                            "class key only scopes a grant",
                            escape_controls(cap)));
    return {};
}

std::expected<void, ManifestError> check_history(const Manifest& m) {
    if (!m.history) return {};
    const History& h = *m.history;
    if (h.strategy == HistoryStrategy::Fetcher && !h.fetcher)
        return invalid("[history] strategy = \"fetcher\" requires `fetcher`");
    if (h.strategy == HistoryStrategy::LocateNormalize && (!h.locate_template || !h.normalize_command))
        return invalid(
            "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
            "`normalize_command`");
    return {};
}

std::expected<void, ManifestError> check_digest(const Manifest& m) {
    if (!m.digest) return {};
    const Digest& d = *m.digest;
    if (is_blank(d.extractor)) return invalid("[digest] requires a non-empty `extractor` command");
    const bool history_locates = m.history && m.history->locate_template;
    if (d.strategy == DigestStrategy::LocateNormalize && !d.source && !history_locates)
        return invalid(
            "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
            "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates itself; a "
            "log-less adapter pushes via `api digest-entry` and declares no [digest])");
    if (d.window_turns && *d.window_turns == 0)
        return invalid("[digest] `window_turns` must be greater than 0");
    return {};
}

std::expected<void, ManifestError> check_idle_binary(const Manifest& m) {
    if (!m.message_idle_translation_binary) return {};
    const IdleTranslationBinary& b = *m.message_idle_translation_binary;
    if (b.command && b.path)
        return invalid(
            "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; `path` "
            "is "
            "deprecated — prefer `command`)");
    if (b.command && is_blank(*b.command))
        return invalid("[message-idle-translation-binary] `command` must be non-empty");
    if (b.path && is_blank(*b.path))
        return invalid(
            "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
            "translation binary)");
    return {};
}

std::expected<void, ManifestError> check_env(const Manifest& m) {
    for (const auto& [var, e] : m.env)
        if (e.direction == EnvDirection::Inject && !e.value)
            return invalid(
                fmt::format("[env.{}] direction = \"inject\" requires a `value`", escape_controls(var)));
    return {};
}

std::expected<void, ManifestError> check_update(const Manifest& m) {
    if (!m.update) return {};
    const Update& u = *m.update;
    switch (u.avenue) {
        case UpdateAvenue::Delegated:
            if (!u.command) return invalid("[update] avenue = \"delegated\" requires `command`");
            break;
        case UpdateAvenue::FilePull:
            if (!u.repo) return invalid("[update] avenue = \"file_pull\" requires `repo`");
            if (!u.signing_key)
                return invalid(
                    "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
            break;
        case UpdateAvenue::GhRelease:
            if (!u.repo)
                return invalid(
                    "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
                    "ship "
                    "updates)");
            break;
    }
    if (u.post && is_blank(u.post->command))
        return invalid("[update.post] `command` must be non-empty (omit the table for no post-step)");
    return {};
}

}  // namespace

std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
    using Check = std::expected<void, ManifestError> (*)(const Manifest&);
    static constexpr Check checks[] = {
        [](const Manifest& x) { return check_header(x.adapter); },
        check_kind,
        check_service,
        check_shell,
        check_history,
        check_digest,
        check_idle_binary,
        check_env,
        check_update,
    };
    for (Check check : checks)
        if (auto ok = check(m); !ok) return ok;
    return {};
}

std::expected<Manifest, ManifestError> manifest_parse(std::string_view text) {
    auto m = read_document(text, read_manifest);
    if (!m) return std::unexpected(ManifestError::parse(m.error().text()));
    if (auto ok = validate_manifest(*m); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*m);
}

}  // namespace vyn::runtime::manifest
