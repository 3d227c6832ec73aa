#include "vyn/cli/send/start_blocker.hpp"

#include <fmt/format.h>

#include "vyn/runtime/exec/program_check.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli {

namespace {

std::string cannot_start_line(std::string_view target, std::string_view why, std::string_view mend) {
    return fmt::format("QUEUED_CANNOT_START:{}: {} — it cannot start, so the message waits in its spool; {}",
                       target, why, mend);
}

bool is_directory(const std::string& path) {
    const auto kind = sys::entry_kind(std::filesystem::path(path), true);
    return kind && *kind == sys::EntryKind::Directory;
}

// What stops the adapter's programs from running, none when they can.
std::optional<std::string> adapter_problem(const std::filesystem::path& adapters, std::string_view option) {
    auto loaded = runtime::registry::registry_load_option(adapters, option);
    if (!loaded)
        return fmt::format("its adapter {} is not a registered adapter here ({})", option,
                           loaded.error().text());
    const auto& [record, manifest] = *loaded;
    for (const auto& problem :
         runtime::adapter_program_problems(manifest, record.source_dir, sys::env_var("PATH").value_or(""))) {
        // A program looked for on PATH may be on the daemon's, which is not this one.
        if (problem.kind == runtime::ProgramProblem::Kind::NotOnPath) continue;
        return fmt::format("its adapter {} cannot run: {} (its folder {})", record.name, problem.text(),
                           record.source_dir);
    }
    return std::nullopt;
}

// Online, or bound and waiting, by a process that still runs. A record made
// by `endpoint create` reads unbound under the pid of the command that made it.
bool runs(const store::InfoJson& record) {
    if (record.status != "online" && record.status != "unbound") return false;
    // A session bound by its adapter's hook names the hook's own process,
    // which ended as soon as it had bound: the record is taken offline when
    // the session ends, and a send with no daemon to host it says so before
    // it asks this, so the status alone says.
    if (record.pid_role == store::PidRole::Binder) return true;
    const auto pid = record.pid.as_number();
    if (!pid || *pid == 0) return true;
    return store::process_liveness(pid, record.pid_started_at) != store::ProcessLiveness::Gone;
}

// `vyn adapter add` again, for an adapter whose folder's manifest was edited
// since: the start that follows a mend of the manifest would not use it.
std::string readd_first(const std::filesystem::path& adapters, std::string_view option) {
    namespace reg = runtime::registry;
    auto record = reg::registry_read_record(adapters, reg::split_adapter_option(option).adapter);
    if (!record) return {};
    auto edited = reg::registry_source_manifest_changed(adapters, *record);
    if (!edited) return {};
    return fmt::format(
        "`vyn adapter add {}` (its manifest was edited since it was added, and a start uses the "
        "copy registered then), ",
        record->source_dir);
}

}  // namespace

std::string adapter_copy_stale_line(std::string_view adapter, const std::filesystem::path& edited) {
    return fmt::format(
        "ADAPTER_COPY_STALE:{}: {} was edited after `vyn adapter add`, and a start uses the copy "
        "registered then (the programs it names run from the folder as they are now) — `vyn "
        "adapter add {}` takes the edit",
        adapter, edited.string(), edited.parent_path().string());
}

std::optional<std::string> endpoint_start_blocker(const std::filesystem::path& adapters,
                                                  const std::filesystem::path& endpoint_root,
                                                  std::string_view target) {
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    if (!dir) return std::nullopt;
    auto record = store::info_read(*dir);
    // Only an endpoint this node starts from an adapter, and only while it is
    // not running: a running session takes its mail when it can.
    if (!record || !record->adapter || runs(*record)) return std::nullopt;
    const std::string start = fmt::format("vyn endpoint start {}", target);
    if (record->cwd && !is_directory(*record->cwd))
        return cannot_start_line(
            target, fmt::format("its working folder {} is gone (no directory there)", *record->cwd),
            fmt::format("start it in another folder with `{} --cwd <folder>`", start));
    if (auto problem = adapter_problem(adapters, *record->adapter))
        return cannot_start_line(target, *problem, fmt::format("mend the adapter, then `{}`", start));
    // What the program printed as it ended may run to several lines: last.
    if (record->host_error)
        return cannot_start_line(
            target, "its last start failed",
            fmt::format("mend what ended it, then {}`{}`: {}", readd_first(adapters, *record->adapter), start,
                        *record->host_error));
    return std::nullopt;
}

std::optional<std::string> endpoint_waits_for_start(const std::filesystem::path& endpoint_root,
                                                    std::string_view target) {
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    if (!dir) return std::nullopt;
    auto record = store::info_read(*dir);
    if (!record || !record->adapter || runs(*record)) return std::nullopt;
    return fmt::format("QUEUED_UNTIL_START:{0}: {0} is not running (it was stopped, or its session ended) — the "
                       "message waits in its spool and is typed once it starts (`vyn endpoint start {0}`)",
                       target);
}

}  // namespace vyn::cli
