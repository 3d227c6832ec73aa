#include "vyn/runtime/profile/overlay.hpp"

#include <memory>

#include <fmt/format.h>

#include "../manifest/toml_access.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/manifest/writer.hpp"

namespace vyn::runtime::profile {

namespace {

using manifest::ValueAccess;

std::unique_ptr<toml::node> merged_node(const toml::node& base, const toml::node& overlay) {
    const auto* b = base.as_table();
    const auto* o = overlay.as_table();
    if (!b || !o) return manifest::clone_node(overlay);
    auto out = std::make_unique<toml::table>(*b);
    for (const auto& [key, value] : *o) {
        if (const toml::node* existing = b->get(key.str()))
            out->insert_or_assign(key, std::move(*merged_node(*existing, value)));
        else
            out->insert_or_assign(key, value);
    }
    return out;
}

}  // namespace

TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay) {
    return ValueAccess::wrap(merged_node(ValueAccess::node(base), ValueAccess::node(overlay)));
}

std::expected<void, ManifestError> check_consent_floors(const Manifest& base, const Manifest& result) {
    if (!base.shell || !result.shell) return {};
    const auto& was = *base.shell;
    const auto& now = *result.shell;
    if (approval_strictness(now.require_approval) < approval_strictness(was.require_approval))
        return std::unexpected(ManifestError::invalid(fmt::format(
            "profile loosens a consent floor: require_approval {} is laxer than parent {} (tighten-only)",
            manifest::shell_approval_display(now.require_approval),
            manifest::shell_approval_display(was.require_approval))));
    if (over_cap_strictness(now.over_cap) < over_cap_strictness(was.over_cap))
        return std::unexpected(ManifestError::invalid(
            fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} (tighten-only)",
                        manifest::over_cap_display(now.over_cap), manifest::over_cap_display(was.over_cap))));
    return {};
}

std::expected<Manifest, ManifestError> apply_overlay(const Manifest& base, const TomlValue& profile) {
    auto written = manifest::manifest_to_toml_value(base);
    if (!written)
        return std::unexpected(
            ManifestError::invalid(fmt::format("profile base serialize failed: {}", written.error().text())));
    const TomlValue merged = merge_overlay(*written, profile);
    auto result = manifest::read_value_tree(merged, manifest::read_manifest);
    if (!result) return std::unexpected(ManifestError::parse(result.error().text()));
    if (auto ok = manifest::validate_manifest(*result); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_consent_floors(base, *result); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*result);
}

std::expected<Manifest, ManifestError> resolve_shipped_profile(const Manifest& manifest,
                                                               std::string_view name) {
    const auto found = manifest.profiles.find(name);
    if (found == manifest.profiles.end())
        return std::unexpected(ManifestError::no_such_profile(std::string(name)));
    return apply_overlay(manifest, found->second);
}

}  // namespace vyn::runtime::profile
