// Release archives on disk: unpacking into a stage, taking this platform's
// part, swapping it into an adapter directory, and the look inside a release
// before it may replace the registered copy.
#include <algorithm>

#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/handlers/update/release_stage.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/crc_swap.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

fs::path sibling_stage_dir(const fs::path& dir, std::string_view word) {
    fs::path p = dir;
    if (!p.has_filename()) p = p.parent_path();
    return p.replace_extension(std::string(word));
}

std::expected<void, std::string> apply_via_crc_stage(const fs::path& archive, const fs::path& dest) {
    const fs::path staging = sibling_stage_dir(dest, "crc-stage");
    remove_quietly(staging);
    std::error_code ec;
    sys::create_dirs(staging, 0700, ec);
    if (ec) return std::unexpected(ec.message());
    // The content goes one level down, so the unpacking has an empty stage of
    // its own beside the tree the swap reads.
    const fs::path unpack = staging / "unpack";
    const fs::path tree = staging / "tree";
    sys::create_dirs(unpack, 0700, ec);
    if (!ec) sys::create_dirs(tree, 0700, ec);
    std::expected<void, std::string> result;
    if (ec) {
        result = std::unexpected(ec.message());
    } else if (auto filled = fill_and_deploy_stage(archive, unpack, tree); !filled) {
        result = std::unexpected(filled.error().message());
    } else if (auto plan = store::crc_swap_plan(tree, dest); !plan) {
        result = std::unexpected(plan.error().text());
    } else if (auto swapped = store::crc_swap_execute(*plan); !swapped) {
        result = std::unexpected(swapped.error().text());
    }
    remove_quietly(staging);
    return result;
}

std::optional<std::string> check_core_floor(const fs::path& peek_dir, const fs::path& archive,
                                            std::string_view core_version, std::string_view adapter) {
    auto cannot = [](std::string_view why) {
        return fmt::format("could not verify the core-version floor: {}", why);
    };
    std::error_code ec;
    sys::create_dirs(peek_dir / "unpack", 0700, ec);
    if (!ec) sys::create_dirs(peek_dir / "tree", 0700, ec);
    if (ec) return cannot(ec.message());
    if (auto filled = fill_and_deploy_stage(archive, peek_dir / "unpack", peek_dir / "tree"); !filled)
        return cannot(filled.error().message());
    auto text = runtime::registry::read_toml_file(peek_dir / "tree" / "manifest.toml");
    if (!text) return cannot(text.error().text());
    auto manifest = runtime::manifest::manifest_parse(*text);
    if (!manifest) return cannot(manifest.error().text());
    const std::string& floor = manifest->adapter.min_vyn_core_version;
    if (!runtime::manifest::version_at_least(core_version, floor)) {
        auto too_old = runtime::registry::RegistryError::of(runtime::registry::RegistryError::Kind::CoreTooOld,
                                                            std::string(adapter));
        too_old.extra = std::string(core_version);
        too_old.required = floor;
        return too_old.text();
    }
    proto::StringSink quiet;
    if (auto lint = runtime::manifest::lint_manifest_templates(*manifest, quiet); !lint) return lint.error().text();
    return std::nullopt;
}

}  // namespace vyn::cli
