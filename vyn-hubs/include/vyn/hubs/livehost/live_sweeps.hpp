// The clean-ups of the live-agent host: once at its start, the program-copy
// sweep (per-endpoint ".live-bin" directories and their set-aside copies) and
// the legacy psyche sweep (a resident psyche process stranded by the older
// wrapper scheme); at the end of every pass, the reap of expired served
// entries with their attachment snapshots. Each failure is local to one
// entry and reported by its line only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/hubs/livehost/liveness_reconcile.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::hubs::livehost {

// Removes one directory tree; the host passes the recursive removal.
using TreeRemover = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
TreeRemover standard_tree_remover();

// Moves a directory to a name that must not exist yet; the host passes the rename without replace.
using DirMover = std::function<std::expected<void, std::string>(const std::filesystem::path& from,
                                                                const std::filesystem::path& to)>;

void live_bin_sweep(const std::filesystem::path& root, const TreeRemover& remover, const LineOut& out = {},
                    const DirMover& mover = {});
// ".live-bin.old" beside the path when free, else ".live-bin.old-<n>" for the smallest free n from 1.
std::filesystem::path live_bin_free_name(const std::filesystem::path& path);

// The program name of the manifest's `[session.psyche_init]` command: its first
// word's last path component, lower-cased, cut before its first ".".
std::optional<std::string> psyche_wrapper_name(const runtime::manifest::Manifest& manifest);
std::string normalise_program_name(std::string_view path_or_name);

void legacy_psyche_sweep(const std::filesystem::path& root,
                         const runtime::registry::RegistryEntries& adapters,
                         const std::filesystem::path& adapters_dir, const LineOut& out = {});
bool legacy_psyche_matches(std::string_view psyche_id, std::string_view wrapper, std::uint32_t pid);

// What a reap found in the serving registry that left it as it was: the file's
// stamp before it was read, and when the first of its entries expires (none:
// none of them does). While the file keeps that stamp and that time has not
// come, a pass has nothing to reap and reads nothing.
struct ServeReapMemo {
    std::optional<sys::FileStamp> stamp;
    std::optional<std::uint64_t> next_expiry_ms;
};

// The served-entry reap over the home's serving registry at `now_ms`; with a
// memo, skipped while the memo says nothing can have expired.
void serve_reap(const std::filesystem::path& home, std::uint64_t now_ms, const LineOut& out = {},
                ServeReapMemo* memo = nullptr);

}  // namespace vyn::hubs::livehost
