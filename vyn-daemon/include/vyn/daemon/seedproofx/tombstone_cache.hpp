#pragma once
// The tombstones of roster.json held in memory, for the checks that run on
// the network runtime (each inbound stream asks whether its peer is now
// refused) and must not read the file each time. A "tombstone-watch" thread
// waits on the file's name (every save renames a new file into place) and
// reads it again on each change, so a revocation written by any process is
// seen as soon as it lands.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace vyn::daemon {

class TombstoneCache {
  public:
    // Reads the file once and starts the watch. Without a watch (the
    // directory cannot be watched, or went away) every check reads the file,
    // as the roster's own readers do.
    static std::shared_ptr<TombstoneCache> start(std::filesystem::path roster_file);
    ~TombstoneCache();
    TombstoneCache(const TombstoneCache&) = delete;
    TombstoneCache& operator=(const TombstoneCache&) = delete;

    bool refused(std::string_view subnet, std::string_view peer_hex) const;
    // How many times the file was read: once at the start, then per change.
    std::uint64_t reads() const;

  private:
    explicit TombstoneCache(std::filesystem::path roster_file) : file_(std::move(roster_file)) {}
    void reload();
    static std::string key(std::string_view subnet, std::string_view peer_hex);

    const std::filesystem::path file_;
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> tombstones_;  // "subnet\npeer"
    bool watched_ = false;
    std::uint64_t reads_ = 0;
    std::jthread watch_;  // last: it stops and joins before the rest goes
};

}  // namespace vyn::daemon
