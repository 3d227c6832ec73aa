#include "vyn/hubs/livehost/live_sweeps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::hubs::livehost {

namespace {

constexpr std::string_view live_bin = ".live-bin";
constexpr std::string_view live_bin_old = ".live-bin.old";

bool exists_nofollow(const std::filesystem::path& path) {
    return sys::entry_kind(path, false).value_or(sys::EntryKind::Missing) != sys::EntryKind::Missing;
}

bool is_dir_nofollow(const std::filesystem::path& path) {
    return sys::entry_kind(path, false).value_or(sys::EntryKind::Missing) == sys::EntryKind::Directory;
}

// Whether `path` lies strictly inside `dir`, both taken lexically.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    const auto p = path.lexically_normal();
    const auto d = dir.lexically_normal();
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *di) return false;
    }
    return pi != p.end();
}

}  // namespace

TreeRemover standard_tree_remover() {
    return [](const std::filesystem::path& path) -> std::expected<void, std::string> {
        if (auto removed = sys::remove_tree(path); !removed)
            return std::unexpected(removed.error().message());
        return {};
    };
}

std::filesystem::path live_bin_free_name(const std::filesystem::path& path) {
    const auto dir = path.parent_path();
    auto candidate = dir / std::string(live_bin_old);
    for (std::uint64_t n = 1; exists_nofollow(candidate); ++n)
        candidate = dir / fmt::format("{}-{}", live_bin_old, n);
    return candidate;
}

void live_bin_sweep(const std::filesystem::path& root, const TreeRemover& remover, const LineOut& out,
                    const DirMover& mover) {
    const DirMover move_aside =
        mover ? mover
              : [](const std::filesystem::path& from,
                   const std::filesystem::path& to) -> std::expected<void, std::string> {
        if (auto moved = sys::rename_no_replace(from, to); !moved)
            return std::unexpected(moved.error().message());
        return {};
    };
    for (const auto& id : store::endpoint_ids_in(root)) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        std::error_code ec;
        std::vector<std::filesystem::path> found;
        for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (name == live_bin || name.starts_with(live_bin_old)) found.push_back(it->path());
        }
        if (ec) continue;
        std::sort(found.begin(), found.end());
        for (const auto& path : found) {
            if (!is_dir_nofollow(path)) continue;
            if (remover(path)) continue;
            if (path.filename() != live_bin) continue;  // an old copy waits for the next start
            const auto aside = live_bin_free_name(path);
            if (auto moved = move_aside(path, aside); !moved) {
                live_line(
                    out, fmt::format("LIVE_BIN_GC_DECLINE:{}: {} (image-locked, left in place — retried next "
                                     "boot)",
                                     id, moved.error()));
                continue;
            }
            (void)remover(aside);
        }
    }
}

std::string normalise_program_name(std::string_view path_or_name) {
    // Both separators count, so a manifest written on another system reads the same.
    const auto cut = path_or_name.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? path_or_name : path_or_name.substr(cut + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

std::optional<std::string> psyche_wrapper_name(const runtime::manifest::Manifest& manifest) {
    const auto& role = manifest.session.psyche_init;
    if (!role) return std::nullopt;
    const std::string_view command = role->command;
    const auto start = command.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = command.find_first_of(" \t\r\n", start);
    auto name =
        normalise_program_name(command.substr(start, end == std::string_view::npos ? end : end - start));
    if (name.empty()) return std::nullopt;
    return name;
}

bool legacy_psyche_matches(std::string_view psyche_id, std::string_view wrapper, std::uint32_t pid) {
    const auto p = static_cast<sys::Pid>(pid);
    if (pid == 0 || !sys::pid_alive(p)) return false;
    const auto image = sys::process_image_name(p);
    if (!image || normalise_program_name(*image) != wrapper) return false;
    const auto line = sys::process_command_line(p);
    return line && line->find(psyche_id) != std::string::npos;
}

void legacy_psyche_sweep(const std::filesystem::path& root,
                         const runtime::registry::RegistryEntries& adapters,
                         const std::filesystem::path& adapters_dir, const LineOut& out) {
    for (const auto& id : store::endpoint_ids_in(root)) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        const auto record = store::info_read(*dir);
        if (!record || record->state != "live_agent" || !record->adapter) continue;
        auto manifest =
            runtime::registry::load_manifest_file_option(adapters, adapters_dir, *record->adapter);
        if (!manifest) continue;
        const auto wrapper = psyche_wrapper_name(*manifest);
        if (!wrapper) continue;
        const std::string psyche_id = id + "-psyche";
        auto psyche_dir = store::endpoint_dir_in(root, psyche_id, id);
        if (!psyche_dir) continue;
        const auto pid = store::info_pid_peek(*psyche_dir);
        if (!pid) continue;
        if (legacy_psyche_matches(psyche_id, *wrapper, *pid)) {
            sys::kill_process_tree(static_cast<sys::Pid>(*pid));
            (void)sys::remove_file(store::info_json_in(*psyche_dir));
            (void)sys::remove_file(store::ready_marker_in(*psyche_dir));
            live_line(out, fmt::format(
                               "LEGACY_PSYCHE_SWEEP_REAP:{} pid={}: reaped stranded pre-W3 resident psyche + "
                               "cleared its stale `{}` ready registration",
                               id, *pid, psyche_id));
        } else if (*pid != 0 && sys::pid_alive(static_cast<sys::Pid>(*pid))) {
            live_line(
                out,
                fmt::format("LEGACY_PSYCHE_SWEEP_DECLINE:{} pid={}: no positive match (basename/cmdline did "
                            "not confirm the `{}` legacy wrapper) — left running",
                            id, *pid, psyche_id));
        }
    }
}

namespace {

std::optional<std::uint64_t> first_expiry(const store::ServingRegistry& registry) {
    std::optional<std::uint64_t> first;
    for (const auto& e : registry.entries)
        if (auto end = store::served_entry_end_ms(e); end && (!first || *end < *first)) first = end;
    return first;
}

}  // namespace

void serve_reap(const std::filesystem::path& home, std::uint64_t now_ms, const LineOut& out,
                ServeReapMemo* memo) {
    const auto path = store::serving_registry_path_in(home);
    if (!exists_nofollow(path)) return;
    // Taken before the read: a save after it gives the next pass another stamp.
    std::optional<sys::FileStamp> seen;
    if (memo) {
        auto stamp = sys::file_stamp(path);
        if (stamp && memo->stamp && *stamp == *memo->stamp &&
            (!memo->next_expiry_ms || now_ms < *memo->next_expiry_ms))
            return;
        memo->stamp.reset();
        if (stamp) seen = *stamp;
    }
    auto lock = store::serving_registry_lock(path);
    if (!lock) {
        live_line(out, fmt::format("SERVE_REAP_LOCK_FAIL: {}", lock.error().text()));
        return;
    }
    auto registry = store::serving_registry_load(path);
    if (!registry) {
        live_line(out, fmt::format("SERVE_REAP_LOAD_FAIL: {}", registry.error().text()));
        return;
    }
    const auto expired = store::prune_expired_entries(*registry, now_ms);
    if (expired.empty()) {
        if (memo && seen) {
            memo->stamp = seen;
            memo->next_expiry_ms = first_expiry(*registry);
        }
        return;
    }
    const auto snapshots = store::serve_snapshots_dir_in(home);
    std::uint64_t freed = 0;
    for (const auto& entry : expired) {
        if (entry.kind != store::ServedKind::Attachment) continue;
        if (!lies_under(entry.path, snapshots)) {
            live_line(out, fmt::format("SERVE_REAP_SKIP_FOREIGN:{}", entry.id));
            continue;
        }
        const auto size = sys::file_byte_size(entry.path).value_or(0);
        auto removed = sys::remove_file(entry.path);
        if (removed) {
            freed = size > std::numeric_limits<std::uint64_t>::max() - freed
                        ? std::numeric_limits<std::uint64_t>::max()
                        : freed + size;
        } else if (removed.error() != std::errc::no_such_file_or_directory) {
            live_line(out, fmt::format("SERVE_REAP_UNLINK_FAIL:{}: {}", entry.id, removed.error().message()));
        }
    }
    if (auto saved = store::serving_registry_save(*registry, path); !saved) {
        live_line(out, fmt::format("SERVE_REAP_SAVE_FAIL: {}", saved.error().text()));
        return;
    }
    live_line(out,
              fmt::format("SERVE_REAP: reaped {} expired entries, freed {} bytes", expired.size(), freed));
}

}  // namespace vyn::hubs::livehost
