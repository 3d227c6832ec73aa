#include "vyn/cli/api/context.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli::api {

namespace {

using runtime::manifest::Manifest;

ContextRefused context_line(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
    return ContextRefused{};
}

// Read and parsed, no profile applied.
std::expected<Manifest, ContextRefused> parse_manifest_file(const std::filesystem::path& path,
                                                            proto::Sink* err) {
    auto text = runtime::registry::read_toml_file(path);
    if (!text)
        return std::unexpected(
            context_line(err, fmt::format("MANIFEST_READ:{}: {}", path.string(), text.error().text())));
    auto parsed = runtime::manifest::manifest_parse(*text);
    if (!parsed)
        return std::unexpected(context_line(err, fmt::format("MANIFEST_INVALID:{}", parsed.error().text())));
    return std::move(*parsed);
}

}  // namespace

std::expected<Manifest, ContextRefused> load_manifest_for_adapter(const std::filesystem::path& manifest,
                                                                  std::string_view option,
                                                                  const std::filesystem::path& adapters,
                                                                  proto::Sink* err) {
    auto parsed = parse_manifest_file(manifest, err);
    if (!parsed) return std::unexpected(parsed.error());
    const auto split = runtime::registry::split_adapter_option(option);
    if (parsed->adapter.name != split.adapter)
        return std::unexpected(
            context_line(err, fmt::format("ADAPTER_MISMATCH: --adapter {} but manifest declares {}", option,
                                          parsed->adapter.name)));
    if (!split.profile) return std::move(*parsed);
    auto profiled =
        runtime::registry::registry_apply_profile(*parsed, adapters, split.adapter, split.profile);
    if (!profiled)
        return std::unexpected(context_line(
            err, fmt::format("PROFILE_UNRESOLVED: --adapter {}: {}", option, profiled.error().text())));
    return std::move(*profiled);
}

std::expected<ApiContext, ContextRefused> resolve_api_context(
    const std::optional<std::filesystem::path>& manifest, const std::optional<std::string>& adapter,
    const std::filesystem::path& adapters, proto::Sink* err) {
    if (manifest) {
        auto loaded = adapter ? load_manifest_for_adapter(*manifest, *adapter, adapters, err)
                              : parse_manifest_file(*manifest, err);
        if (!loaded) return std::unexpected(loaded.error());
        // The parent of a bare relative name is the empty path: present and empty.
        std::optional<std::filesystem::path> dir;
        if (manifest->has_relative_path() || manifest->has_parent_path()) dir = manifest->parent_path();
        if (*manifest == manifest->root_path()) dir.reset();
        return ApiContext{std::move(*loaded), std::move(dir)};
    }
    if (adapter) {
        auto loaded = runtime::registry::registry_load_option(adapters, *adapter);
        if (!loaded) return ApiContext{};
        return ApiContext{std::move(loaded->second), std::filesystem::path(loaded->first.source_dir)};
    }
    return ApiContext{};
}

}  // namespace vyn::cli::api
