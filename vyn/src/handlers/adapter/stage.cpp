// Release archives on disk: unpacking into a stage, taking this platform's
// part, swapping it into an adapter directory, and the look inside a release
// before it may replace the registered copy.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/crc_swap.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> known_triples{"x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu",
                                                        "x86_64-unknown-linux-musl"};

std::expected<std::vector<std::string>, std::string> stage_entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("io: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return std::unexpected("io: " + ec.message());
    return names;
}

// Rename, or copy and delete when the rename fails. A link is moved as a link:
// it is never followed out of the stage.
std::expected<void, std::string> stage_move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("io: " + ec.message());
    fs::remove_all(from, ec);
    if (ec) return std::unexpected("io: " + ec.message());
    return {};
}

void remove_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

std::expected<void, std::string> adapter_fill_and_deploy_stage(const fs::path& archive, const fs::path& stage,
                                                       const fs::path& dest) {
    runtime::TemplateVars vars{{"archive", archive.string()}, {"dest", stage.string()}};
    // GNU tar refuses members that climb out with ".." or an absolute name,
    // and sets links aside until the end so no member is written through one.
    auto ran = runtime::run_command_template_plain("tar -xf \"{archive}\" -C \"{dest}\"", vars, release_unpack_limit,
                                                   std::nullopt);
    if (!ran) return std::unexpected("tar: " + ran.error().text());
    if (!runtime::output_succeeded(*ran)) return std::unexpected("tar: exit " + exit_code_text(ran->exit_code));

    auto names = stage_entry_names(stage);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> triples;
    for (const std::string& n : *names)
        if (std::ranges::find(known_triples, n) != known_triples.end() && std::ranges::find(triples, n) == triples.end())
            triples.push_back(n);
    const std::string own(proto::platform_triple());
    if (!triples.empty() && std::ranges::find(triples, own) == triples.end())
        return std::unexpected(fmt::format("NoArtifactForPlatform({})", own));
    for (const std::string& n : *names) {
        if (std::ranges::find(triples, n) != triples.end()) continue;
        if (auto moved = stage_move(stage / n, dest / n); !moved) return moved;
    }
    if (triples.empty()) return {};
    auto inner = stage_entry_names(stage / own);
    if (!inner) return std::unexpected(inner.error());
    for (const std::string& n : *inner)
        if (auto moved = stage_move(stage / own / n, dest / n); !moved) return moved;
    return {};
}

fs::path sibling_stage_dir(const fs::path& dir, std::string_view word) {
    fs::path p = dir;
    if (!p.has_filename()) p = p.parent_path();
    return p.replace_extension(std::string(word));
}

std::expected<void, std::string> apply_via_crc_stage(const fs::path& archive, const fs::path& dest) {
    const fs::path staging = sibling_stage_dir(dest, "crc-stage");
    remove_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(ec.message());
    // The content goes one level down, so the unpacking has an empty stage of
    // its own beside the tree the swap reads.
    const fs::path unpack = staging / "unpack";
    const fs::path tree = staging / "tree";
    fs::create_directories(unpack, ec);
    if (!ec) fs::create_directories(tree, ec);
    std::expected<void, std::string> result;
    if (ec) {
        result = std::unexpected(ec.message());
    } else if (auto filled = adapter_fill_and_deploy_stage(archive, unpack, tree); !filled) {
        result = std::unexpected(filled.error());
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
    fs::create_directories(peek_dir / "unpack", ec);
    if (!ec) fs::create_directories(peek_dir / "tree", ec);
    if (ec) return cannot(ec.message());
    if (auto filled = adapter_fill_and_deploy_stage(archive, peek_dir / "unpack", peek_dir / "tree"); !filled)
        return cannot(filled.error());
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
