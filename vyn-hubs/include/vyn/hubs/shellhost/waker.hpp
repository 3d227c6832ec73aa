// What the shell host, shell restore and the shell-wake supervisor share about
// wakers (watchers that run while a shell is offline): the two files a waker
// leaves in the shell's directory, the proven kill of one left over from an
// earlier run, the table of running waker threads, the loading of an
// adapter's `[shell]` section, and the process-tree kill.
//
//   waker.pid     the waker's pid in decimal, a line feed and its start
//                 stamp in decimal (the pid alone when the stamp is unknown)
//   waker.gaveup  empty; the waker was given up
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vyn/hubs/shellhost/shell_host_env.hpp"
#include "vyn/runtime/manifest/shell.hpp"

namespace vyn::hubs {

inline constexpr std::string_view waker_pid_file = "waker.pid";
inline constexpr std::string_view waker_gaveup_file = "waker.gaveup";

struct WakerRecord {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> stamp;
    bool operator==(const WakerRecord&) const = default;
};

// The first line must be an unsigned 32-bit decimal, untrimmed; a second line
// that is an unsigned 64-bit decimal is the stamp.
std::optional<WakerRecord> waker_pid_read(const std::filesystem::path& shell_dir);
// Writes the pid and that process's start stamp; failures are ignored.
void waker_pid_write(const std::filesystem::path& shell_dir, std::uint32_t pid);
// Deletes "waker.gaveup", ignoring any error.
void waker_gaveup_clear(const std::filesystem::path& shell_dir);
// Kills a waker left over from an earlier run, only when its recorded
// identity proves it is that process; says on the env's line sink why
// anything else is refused.
void waker_kill_recorded(const std::filesystem::path& shell_dir, const ShellHostEnv& env = {});

// Kills a process and every process below it; its process group too when it
// leads one that is not the caller's own. Pid 0 is never killed. The outcome
// is not reported: callers judge by what they observe afterwards.
void taskkill_tree(std::uint32_t pid);

// One running waker: the stop flag its thread reads, and the thread.
struct WakerEntry {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Set by the thread as its last act, so the table can tell it has finished.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

// The supervisor's running wakers by (owner, shell). The mutex is held only to
// look up, insert or remove; kills and joins happen after it is released.
class WakerTable {
  public:
    WakerTable() = default;
    WakerTable(const WakerTable&) = delete;
    WakerTable& operator=(const WakerTable&) = delete;
    ~WakerTable();

    bool is_running(std::string_view owner, std::string_view shell);
    // The keys tracked now, copied under the lock.
    std::vector<std::pair<std::string, std::string>> keys();
    void track(std::string_view owner, std::string_view shell, WakerEntry entry);
    // Removes the entry, sets its stop flag, kills its recorded waker (which
    // ends the thread's wait) and joins the thread. Nothing without an entry.
    // A thread that has not finished within `wait` (its waker could not be
    // proven ours and so was not killed, or it is reviving its shell) is left
    // to end alone: its stop flag is set, so it acts on nothing more.
    void retire(const std::filesystem::path& endpoint_root, std::string_view owner, std::string_view shell,
                const ShellHostEnv& env = {}, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

  private:
    using Key = std::pair<std::string, std::string>;
    std::mutex mu_;
    std::map<Key, WakerEntry> entries_;
};

// The adapter's `[shell]` section by option "<adapter>[:profile]", with the
// adapter's content directory; none for every error and for an adapter whose
// kind is not shell.
struct ShellAdapter {
    runtime::manifest::Shell section;
    std::filesystem::path adapter_dir;
};
std::optional<ShellAdapter> shell_adapter_load(const std::filesystem::path& adapters,
                                               std::string_view option);
std::optional<runtime::manifest::Shell> shell_manifest_section(const std::filesystem::path& adapters,
                                                               std::string_view option);

}  // namespace vyn::hubs
