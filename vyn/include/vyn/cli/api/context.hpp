// The adapter context of one api call: the calling adapter's manifest (with
// any profile the option named already applied) and the adapter's own
// directory, resolved once from `--manifest` and `--adapter` before a verb
// runs. Files are read; nothing is started, written or cached.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

struct ApiContext {
    std::optional<runtime::manifest::Manifest> manifest;
    std::optional<std::filesystem::path> adapter_dir;  // absent whenever `manifest` is
};

// The failure of a resolution: its one line is already printed.
struct ContextRefused {
    int code = 1;
};

// `adapters` is the home's adapters directory; `err` receives the one
// MANIFEST_READ, MANIFEST_INVALID, ADAPTER_MISMATCH or PROFILE_UNRESOLVED line
// (none: standard error). A registered adapter that cannot be loaded leaves
// the context empty and prints nothing.
std::expected<ApiContext, ContextRefused> resolve_api_context(
    const std::optional<std::filesystem::path>& manifest, const std::optional<std::string>& adapter,
    const std::filesystem::path& adapters, proto::Sink* err = nullptr);
std::expected<runtime::manifest::Manifest, ContextRefused> load_manifest_for_adapter(
    const std::filesystem::path& manifest, std::string_view option, const std::filesystem::path& adapters,
    proto::Sink* err = nullptr);

}  // namespace vyn::cli::api
