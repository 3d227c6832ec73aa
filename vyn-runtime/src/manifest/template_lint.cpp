// Registration's check of the placeholders in role templates and [env] values.
#include <algorithm>

#include <fmt/format.h>

#include "escape.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/manifest/validate.hpp"

namespace vyn::runtime::manifest {

namespace {

std::unexpected<ManifestError> lint_invalid(std::string message) {
    return std::unexpected(ManifestError::invalid(std::move(message)));
}

// A retired role is never spawned, so nothing it names can fail a run: say what
// is dead and go on.
void warn_retired(std::string_view adapter, std::string_view role, const SessionRole& r,
                  proto::Sink& warnings) {
    auto dead = [&](std::string_view key) {
        if (!is_template_key_allowed(role, key))
            proto::emit_line(
                warnings,
                fmt::format("MANIFEST_DEAD_KEY:{}: [session.{}] references `{{{}}}`, not a fillable "
                            "key — this role is retired (never spawned); remove the dead reference",
                            adapter, role, escape_controls(key)));
    };
    for (const std::string& key : template_placeholders(r.command))
        dead(key);
    if (r.cwd)
        for (const std::string& key : template_placeholders(*r.cwd))
            dead(key);
    for (const std::string& key : r.keys)
        dead(key);
    if (has_unterminated_placeholder(r.command) || (r.cwd && has_unterminated_placeholder(*r.cwd)))
        proto::emit_line(warnings,
                         fmt::format("MANIFEST_DEAD_KEY:{}: [session.{}] has an unterminated `{{` — this "
                                     "role is retired (never spawned); fix or remove the template",
                                     adapter, role));
}

std::expected<void, ManifestError> check_role(const Manifest& m, std::string_view role,
                                              const SessionRole& r) {
    auto check_field = [&](std::string_view field,
                           std::string_view text) -> std::expected<void, ManifestError> {
        if (has_unterminated_placeholder(text))
            return lint_invalid(fmt::format(
                "[session.{}] {}: unterminated `{{` — every placeholder needs a closing `}}`", role, field));
        for (const std::string& key : template_placeholders(text))
            if (!is_template_key_allowed(role, key))
                return lint_invalid(
                    fmt::format("[session.{}] {}: `{{{}}}` is not a substitution key vyn-core can fill "
                                "for this role — retired or misspelled? (`adapter add`/`update` "
                                "refuses it before registering)",
                                role, field, escape_controls(key)));
        return {};
    };
    if (auto ok = check_field("command", r.command); !ok) return ok;
    if (r.cwd)
        if (auto ok = check_field("cwd", *r.cwd); !ok) return ok;
    for (const std::string& key : r.keys)
        if (!is_template_key_allowed(role, key))
            return lint_invalid(
                fmt::format("[session.{}] keys: declared `{{{}}}` is not a substitution key vyn-core can "
                            "fill for this role",
                            role, escape_controls(key)));
    for (const std::string& var : r.env_remove) {
        const auto e = m.env.find(var);
        if (e != m.env.end() && e->second.direction == EnvDirection::Read)
            return lint_invalid(
                fmt::format("[session.{}] env_remove strips `{}`, but [env.{}] is direction = \"read\" "
                            "(captured + threaded onto the spawn env) — a var cannot be both stripped "
                            "and threaded",
                            role, escape_controls(var), escape_controls(var)));
    }
    return {};
}

std::expected<void, ManifestError> check_env_value(std::string_view var, std::string_view value) {
    if (has_unterminated_placeholder(value))
        return lint_invalid(
            fmt::format("[env.{}] value: unterminated `{{` — every placeholder needs a closing `}}`",
                        escape_controls(var)));
    for (const std::string& key : template_placeholders(value))
        if (std::ranges::find(BASE_TEMPLATE_KEYS, key) == BASE_TEMPLATE_KEYS.end())
            return lint_invalid(
                fmt::format("[env.{}] value: `{{{}}}` is not a substitution key vyn-core can fill (retired "
                            "or misspelled?)",
                            escape_controls(var), escape_controls(key)));
    return {};
}

}  // namespace

std::expected<void, ManifestError> lint_manifest_templates(const Manifest& m, proto::Sink& warnings) {
    for (const auto& [role, r] : session_roles(m.session)) {
        if (std::ranges::find(RETIRED_ROLES, role) != RETIRED_ROLES.end()) {
            warn_retired(escape_controls(m.adapter.name), role, r, warnings);
            continue;
        }
        if (auto ok = check_role(m, role, r); !ok) return ok;
    }
    for (const auto& [var, e] : m.env)
        if (e.value)
            if (auto ok = check_env_value(var, *e.value); !ok) return ok;
    return {};
}

std::expected<void, ManifestError> lint_manifest_templates(const Manifest& m) {
    proto::StderrSink err;
    return lint_manifest_templates(m, err);
}

}  // namespace vyn::runtime::manifest
