#include "vyn/hubs/shellhost/waker.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <limits>

#include "vyn/proto/decimal.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::hubs {

namespace {

constexpr std::size_t waker_file_max_bytes = 256;

}  // namespace

std::optional<WakerRecord> waker_pid_read(const std::filesystem::path& shell_dir) {
    auto text = sys::read_file_bounded(shell_dir / waker_pid_file, waker_file_max_bytes);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    const auto feed = view.find('\n');
    auto pid = proto::decimal_u64(view.substr(0, feed));
    if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    WakerRecord record{static_cast<std::uint32_t>(*pid), std::nullopt};
    if (feed != std::string_view::npos) {
        auto rest = view.substr(feed + 1);
        rest = rest.substr(0, rest.find('\n'));
        record.stamp = proto::decimal_u64(rest);
    }
    return record;
}

void waker_pid_write(const std::filesystem::path& shell_dir, std::uint32_t pid) {
    const auto stamp = sys::process_start_stamp(pid);
    const auto text = stamp ? fmt::format("{}\n{}", pid, *stamp) : std::to_string(pid);
    (void)sys::write_file(shell_dir / waker_pid_file, text, 0600);
}

void waker_gaveup_clear(const std::filesystem::path& shell_dir) {
    (void)sys::remove_file(shell_dir / waker_gaveup_file);
}

void waker_kill_recorded(const std::filesystem::path& shell_dir, const ShellHostEnv& env) {
    const auto file = shell_dir / waker_pid_file;
    auto record = waker_pid_read(shell_dir);
    if (!record) {
        auto kind = sys::entry_kind(file, false);
        if (kind && *kind == sys::EntryKind::Missing) return;
        shell_host_emit(
            env, fmt::format("WAKER_KILL_REFUSED_UNREADABLE:{}: a waker record exists but no pid could "
                             "be parsed from it — refusing the kill and keeping the record",
                             shell_dir.string()));
        return;
    }
    if (record->pid == 0) {
        (void)sys::remove_file(file);
        return;
    }
    switch (shell_host_liveness(env, record->pid, record->stamp)) {
        case sys::ProcessLiveness::Alive:
            taskkill_tree(record->pid);
            (void)sys::remove_file(file);
            return;
        case sys::ProcessLiveness::Gone:
            shell_host_emit(
                env, fmt::format("WAKER_KILL_REFUSED_GONE:{}: recorded waker pid={} is not the process "
                                 "we spawned (absent, or the pid was recycled) — retiring the record "
                                 "and killing nothing",
                                 shell_dir.string(), record->pid));
            (void)sys::remove_file(file);
            return;
        case sys::ProcessLiveness::Unknown:
            shell_host_emit(
                env, fmt::format("WAKER_KILL_REFUSED_UNPROVEN:{}: recorded waker pid={} could not be "
                                 "identified — refusing the kill and keeping the record; the waker may "
                                 "still be running",
                                 shell_dir.string(), record->pid));
            return;
    }
}

void taskkill_tree(std::uint32_t pid) {
    if (pid == 0 || !sys::pid_in_range(pid)) return;
    // The group is read before anything dies: a leader that is gone can no
    // longer be asked. A shell started in the caller's own group (a direct
    // shell of the command line) must not take the caller with it.
    const auto group = sys::process_group_of(pid);
    sys::kill_process_tree(pid);
    if (group && *group == pid && *group != sys::own_process_group())
        (void)sys::kill_process_group(*group, SIGKILL);
}

WakerTable::~WakerTable() {
    for (auto& [key, entry] : entries_) {
        entry.stop->store(true);
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

bool WakerTable::is_running(std::string_view owner, std::string_view shell) {
    std::thread finished;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(Key{owner, shell});
        if (it == entries_.end()) return false;
        if (!it->second.finished->load()) return true;
        finished = std::move(it->second.thread);
        entries_.erase(it);
    }
    if (finished.joinable()) finished.join();
    return false;
}

std::vector<std::pair<std::string, std::string>> WakerTable::keys() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
}

void WakerTable::track(std::string_view owner, std::string_view shell, WakerEntry entry) {
    std::thread replaced;
    {
        std::lock_guard lock(mu_);
        auto& slot = entries_[Key{owner, shell}];
        replaced = std::move(slot.thread);
        slot = std::move(entry);
    }
    // A replaced entry's thread is no longer ours to wait for.
    if (replaced.joinable()) replaced.detach();
}

void WakerTable::retire(const std::filesystem::path& endpoint_root, std::string_view owner,
                        std::string_view shell, const ShellHostEnv& env, std::chrono::milliseconds wait) {
    std::optional<WakerEntry> entry;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(Key{owner, shell});
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    entry->stop->store(true);
    if (auto dir = store::shell_entry_path(endpoint_root, owner, shell)) waker_kill_recorded(*dir, env);
    if (!entry->thread.joinable()) return;
    // The supervisor must never hang on a waker it could not kill.
    constexpr auto step = std::chrono::milliseconds(10);
    for (auto waited = std::chrono::milliseconds(0); !entry->finished->load() && waited < wait; waited += step)
        std::this_thread::sleep_for(step);
    if (entry->finished->load())
        entry->thread.join();
    else
        entry->thread.detach();
}

std::optional<ShellAdapter> shell_adapter_load(const std::filesystem::path& adapters,
                                               std::string_view option) {
    auto loaded = runtime::registry::registry_load_option(adapters, option);
    if (!loaded) return std::nullopt;
    auto& [record, manifest] = *loaded;
    if (manifest.adapter.kind != runtime::manifest::AdapterKind::Shell || !manifest.shell)
        return std::nullopt;
    return ShellAdapter{*manifest.shell, runtime::registry::adapter_content_dir(adapters, record)};
}

std::optional<runtime::manifest::Shell> shell_manifest_section(const std::filesystem::path& adapters,
                                                               std::string_view option) {
    auto loaded = shell_adapter_load(adapters, option);
    if (!loaded) return std::nullopt;
    return std::move(loaded->section);
}

}  // namespace vyn::hubs
