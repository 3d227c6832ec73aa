#include "vyn/sys/thread.hpp"
#include "vyn/brain/shellwake/shell_wake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/record_cache.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::brain::shellwake {

namespace {

constexpr std::uint64_t shell_relaunch_boot_margin_ms = 10000;

std::optional<std::uint64_t> wake_boot_time(const ShellWakeEnv& env) {
    return env.boot_time ? env.boot_time() : sys::boot_time_ms();
}

std::optional<std::filesystem::path> wake_adapter_dir(const ShellWakeEnv& env, std::string_view option) {
    return env.adapter_dir ? env.adapter_dir(option) : std::nullopt;
}

std::optional<Shell> wake_shell_section(const ShellWakeEnv& env, std::string_view option) {
    return env.shell_section ? env.shell_section(option) : std::nullopt;
}

std::optional<std::uint32_t> wake_live_pid(const ShellWakeEnv& env, const std::filesystem::path& dir) {
    return env.shell_live_pid ? env.shell_live_pid(dir) : std::nullopt;
}

std::string_view restore_success_code(RestoreKind kind) {
    return kind == RestoreKind::Boot ? "SHELL_BOOT_RESTORED" : "SHELL_OWNER_ONLINE_RESTORED";
}

std::string_view restore_failure_code(RestoreKind kind) {
    return kind == RestoreKind::Boot ? "SHELL_BOOT_RESTORE_FAIL" : "SHELL_OWNER_ONLINE_RESTORE_FAIL";
}

bool owner_online(const ShellWakeEnv& env, std::string_view owner, store::RecordCache* records = nullptr) {
    auto dir = store::endpoint_dir_in(env.endpoint_root, owner);
    if (!dir) return false;
    return records ? records->online(*dir) : store::endpoint_is_online(*dir);
}

// The owners among `owners` that hold a shell record, after healing theirs.
std::vector<std::string> records_heal_in(const ShellWakeEnv& env, const std::vector<std::string>& owners);
void wake_scan_in(const ShellWakeEnv& env, WakerTableOps& table, const std::vector<std::string>& owners);
std::vector<std::string> online_diff_in(const ShellWakeEnv& env, OnlineMap& online,
                                        std::vector<std::string> owners, store::RecordCache* records);

// Starts one waker thread and tracks it; the thread owns copies of all it uses,
// so a retire that stops waiting for it leaves nothing dangling.
void waker_start(const ShellWakeEnv& env, WakerTableOps& table, WakerArgs args) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::string owner = args.owner, shell = args.shell;
    std::thread thread([env, args = std::move(args), stop, finished] {
        sys::set_thread_name("shell-waker");
        waker_run(env, args, *stop);
        finished->store(true);
    });
    table.track(owner, shell, stop, finished, std::move(thread));
}

}  // namespace

bool shell_needs_waker(const ShellWakeEnv& env, const std::filesystem::path& shell_dir, std::string_view status,
                       bool persistent, std::optional<std::uint64_t> boot_ms) {
    if (status != "offline") return false;
    if (wake_live_pid(env, shell_dir)) return false;
    if (persistent) return true;
    if (!store::shell_process_gone(shell_dir)) return true;
    // Proven gone: only a shell launched well before this boot is owed a waker;
    // one that ran and ended since boot stays down.
    if (!boot_ms) return false;
    auto launch = store::shell_launch_load(shell_dir);
    if (!launch) return false;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t until =
        launch->launched_ms > most - shell_relaunch_boot_margin_ms ? most
                                                                   : launch->launched_ms + shell_relaunch_boot_margin_ms;
    return until < *boot_ms;
}

void shell_wake_scan(const ShellWakeEnv& env, WakerTableOps& table) {
    wake_scan_in(env, table, records_heal_in(env, store::endpoint_ids_in(env.endpoint_root)));
}

namespace {

void wake_scan_in(const ShellWakeEnv& env, WakerTableOps& table, const std::vector<std::string>& owners) {
    if (table.keys) {
        for (const auto& [owner, shell] : table.keys()) {
            auto dir = store::shell_entry_path(env.endpoint_root, owner, shell);
            auto record = dir ? store::shell_record_read(*dir) : std::nullopt;
            if ((!record || record->status != "offline") && table.retire) table.retire(owner, shell);
        }
    }

    const auto boot_ms = wake_boot_time(env);
    for (const auto& owner : owners) {
        for (const auto& entry : store::shell_list(env.endpoint_root, owner)) {
            // Without a table no waker could ever be retired: start none.
            if (!table.is_running || !table.track || table.is_running(owner, entry.name)) continue;
            auto section = wake_shell_section(env, entry.info.adapter_name);
            if (!section) continue;
            auto dir = store::shell_entry_path(env.endpoint_root, owner, entry.name);
            if (!dir) continue;
            if (!shell_needs_waker(env, *dir, entry.info.status, section->persistent, boot_ms)) continue;
            if (!section->wake_command) continue;
            auto gaveup = sys::entry_kind(*dir / "waker.gaveup", false);
            if (!gaveup || *gaveup != sys::EntryKind::Missing) continue;
            if (env.waker_kill_recorded) env.waker_kill_recorded(*dir);
            const auto adapter_dir = wake_adapter_dir(env, entry.info.adapter_name);
            auto argv = waker_command_build(env, entry.name, entry.info.adapter_name, adapter_dir,
                                            *section->wake_command);
            if (!argv) {
                shell_wake_emit(env, fmt::format("WAKER_TEMPLATE:{}/{}: {}", owner, entry.name, argv.error()));
                continue;
            }
            waker_start(env, table, WakerArgs{owner, entry.name, entry.info.adapter_name, std::move(*argv), *section});
        }
    }
}

}  // namespace

void shell_wake_supervisor(const ShellWakeEnv& env, const std::atomic<bool>& stop) {
    WakerTableOps table = env.waker_table_new ? env.waker_table_new() : WakerTableOps{};
    // The owners' records, kept from pass to pass: a pass reads only those rewritten since.
    store::RecordCache records;
    OnlineMap online;
    (void)online_diff_in(env, online, records.ids_in(env.endpoint_root), &records);
    records.end_pass();
    shell_restore_boot(env);
    while (!stop.load()) {
        // One walk of the endpoint folder serves the whole pass, its stamps too.
        auto owners = records.ids_in(env.endpoint_root);
        for (const auto& owner : online_diff_in(env, online, owners, &records))
            shell_restore_owner(env, owner, RestoreKind::OwnerOnline, &table);
        records.end_pass();
        wake_scan_in(env, table, records_heal_in(env, owners));
        (void)sys::stop_wait_for(stop, env.pass_period);
    }
}

// ---- Restore and healing --------------------------------------------------------

void shell_restore_owner(const ShellWakeEnv& env, std::string_view owner, RestoreKind kind,
                         WakerTableOps* table) {
    if (!owner_online(env, owner)) return;
    for (const auto& entry : store::shell_list(env.endpoint_root, owner)) {
        auto section = wake_shell_section(env, entry.info.adapter_name);
        if (!section || !section->persistent) continue;
        auto dir = store::shell_entry_path(env.endpoint_root, owner, entry.name);
        if (!dir) continue;
        if (store::shell_is_online(*dir, entry.info)) continue;
        if (wake_live_pid(env, *dir)) continue;
        if (table && table->retire) table->retire(owner, entry.name);
        ShellSpawnArgs spawn{env.endpoint_root, std::string(owner), entry.name, entry.info.adapter_name,
                             wake_adapter_dir(env, entry.info.adapter_name), *section};
        auto spawned = env.shell_spawn ? env.shell_spawn(spawn)
                                       : std::expected<std::uint32_t, std::string>(
                                             std::unexpect, "no shell host in this brain's environment");
        if (spawned)
            shell_wake_emit(env, fmt::format("{}:{}/{}", restore_success_code(kind), owner, entry.name));
        else
            shell_wake_emit(env,
                            fmt::format("{}:{}/{}: {}", restore_failure_code(kind), owner, entry.name, spawned.error()));
    }
}

void shell_restore_boot(const ShellWakeEnv& env) {
    for (const auto& owner : store::endpoint_ids_in(env.endpoint_root))
        shell_restore_owner(env, owner, RestoreKind::Boot, nullptr);
}

std::vector<std::string> owner_online_diff(const ShellWakeEnv& env, OnlineMap& online) {
    return online_diff_in(env, online, store::endpoint_ids_in(env.endpoint_root), nullptr);
}

namespace {

std::vector<std::string> online_diff_in(const ShellWakeEnv& env, OnlineMap& online,
                                        std::vector<std::string> owners, store::RecordCache* records) {
    std::vector<std::string> newly;
    OnlineMap now;
    for (auto& owner : owners) {
        const bool is_online = owner_online(env, owner, records);
        auto was = online.find(owner);
        if (is_online && (was == online.end() || !was->second)) newly.push_back(owner);
        now.insert_or_assign(std::move(owner), is_online);
    }
    online = std::move(now);
    return newly;
}

}  // namespace

void shell_restore_newly_online(const ShellWakeEnv& env, OnlineMap& online, WakerTableOps& table) {
    for (const auto& owner : owner_online_diff(env, online))
        shell_restore_owner(env, owner, RestoreKind::OwnerOnline, &table);
}

void shell_records_heal(const ShellWakeEnv& env) {
    (void)records_heal_in(env, store::endpoint_ids_in(env.endpoint_root));
}

namespace {

std::vector<std::string> records_heal_in(const ShellWakeEnv& env, const std::vector<std::string>& owners) {
    std::vector<std::string> holding;
    for (const auto& owner : owners) {
        const auto shells = store::shell_list(env.endpoint_root, owner);
        // A shell made between this listing and the scan's is met by the next pass.
        if (!shells.empty()) holding.push_back(owner);
        for (const auto& entry : shells) {
            if (entry.info.status != "online") continue;
            auto dir = store::shell_entry_path(env.endpoint_root, owner, entry.name);
            if (!dir) continue;
            const std::string effective = store::shell_status_text(*dir, entry.info);
            if (effective == entry.info.status) continue;
            // Through the record's lock, and only while it still says "online":
            // a relaunch or an alias written meanwhile survives.
            bool changed = false;
            auto written = store::shell_info_update(*dir, [&](store::ShellInfo& info) {
                if (info.status != "online") return;
                info.status = effective;
                changed = true;
            });
            if (written && changed)
                shell_wake_emit(env, fmt::format("SHELL_RECORD_HEALED:{}/{}: online -> {}", owner, entry.name, effective));
        }
    }
    return holding;
}

}  // namespace

}  // namespace vyn::brain::shellwake
