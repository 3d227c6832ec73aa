// The activity watcher: a brain thread that tells every linked shell whether
// its owner endpoint is busy or idle. It rescans every two seconds, or as soon
// as "activity-flip" is touched (it waits on the trigger's directory, so an
// idle watcher wakes only for its rescans), and sends only what changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/sys/file.hpp"

namespace vyn::daemon::lifecycle {

struct ActivitySent {
    std::string token;
    bool busy = false;
    std::optional<std::uint64_t> since;
    bool operator==(const ActivitySent&) const = default;
};
// (endpoint, shell) → what the last scan found and delivered.
using ActivityMap = std::map<std::pair<std::string, std::string>, ActivitySent>;

// Hands one activity record to the drive hub for (endpoint, shell, token).
using ActivitySend = std::function<std::expected<void, std::string>(
    std::string_view socket, std::string_view endpoint, std::string_view shell, std::string_view token,
    std::string_view record)>;

// The drive hub's `activity_write` request on the given drive socket.
std::expected<void, std::string> drive_activity_write(std::string_view socket, std::string_view endpoint,
                                                      std::string_view shell, std::string_view token,
                                                      std::string_view record);

// The endpoint directories a scan found with neither shells nor nested
// endpoints, as their stamps stood then: a directory whose stamp has not
// changed since has had no entry made in it, so it has neither still and the
// next scan passes it with one look at its stamp.
using ActivityQuiet = std::map<std::string, sys::FileStamp, std::less<>>;

// Sends a record for every changed (endpoint, shell) and replaces the map; the
// number of changed entries. An entry whose send failed is left out of the
// map, so the next scan tries it again. With `quiet`, the directories it
// remembers are passed over, and it is renewed.
std::size_t activity_scan(const std::filesystem::path& endpoint_root, std::string_view drive_socket,
                          ActivityMap& sent, std::uint64_t now_ms, const ActivitySend& send,
                          ActivityQuiet* quiet = nullptr);

// Creates the parent directory and writes the trigger empty.
std::expected<void, std::string> activity_flip_touch(const std::filesystem::path& path);
std::filesystem::path activity_flip_path_in(const std::filesystem::path& home);

struct ActivityWatchTiming {
    // The longest wait between looks at the stop flag (which has no wake of its own).
    std::chrono::milliseconds pass{2000};
    std::chrono::milliseconds rescan{2000};
};

// Runs until `stop` is set; the home, the send and the timing are given (tests).
void activity_watch_in(const std::filesystem::path& home, const std::atomic<bool>& stop,
                       const ActivitySend& send, ActivityWatchTiming timing = {});
// The brain's watcher: the process's home, the drive hub's socket.
void activity_watch(const std::atomic<bool>& stop);

}  // namespace vyn::daemon::lifecycle
