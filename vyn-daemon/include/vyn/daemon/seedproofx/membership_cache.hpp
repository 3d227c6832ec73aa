#pragma once
// What roster.json and subnet.json say about who may still talk to this node,
// held in memory for the checks that run on the network runtime (each use of a
// peer connection asks whether its peer is now refused) and must not read the
// files each time: the tombstones, and the subnets this node still holds. A
// "membership-watch" thread waits on both names (every save renames a new file
// into place), reads them again on each change and then tells whoever asked
// to know, so a leave or a revocation written by any process takes as soon as
// it lands.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vyn::daemon {

class MembershipCache {
  public:
    // Reads the files once and starts the watch. The two files must share a
    // directory. Without a watch (the directory cannot be watched, or went
    // away) every check reads the files, as their own readers do.
    static std::shared_ptr<MembershipCache> start(std::filesystem::path roster_file,
                                                  std::filesystem::path subnet_file);
    ~MembershipCache();
    MembershipCache(const MembershipCache&) = delete;
    MembershipCache& operator=(const MembershipCache&) = delete;

    // Whether the subnet no longer admits the peer: a tombstone refuses it
    // there, or this node holds the subnet no more (it left it). A subnet file
    // that is there but does not read leaves the held subnets as they were: a
    // broken file is not a leave.
    bool refused(std::string_view subnet, std::string_view peer_hex) const;
    // `changed` runs on the watch thread after each read that follows a
    // change, outside the cache's lock (it may call refused).
    void on_change(std::function<void()> changed);
    // `revoked` runs on the watch thread after the `changed` calls of a read
    // that found a tombstone the read before it did not have (never at the
    // first read: a start has nothing new to carry).
    void on_revocation(std::function<void()> revoked);
    // How many times the files were read: once at the start, then per change.
    std::uint64_t reads() const;

  private:
    MembershipCache(std::filesystem::path roster_file, std::filesystem::path subnet_file)
        : roster_file_(std::move(roster_file)), subnet_file_(std::move(subnet_file)) {}
    void reload();
    static std::string key(std::string_view subnet, std::string_view peer_hex);

    const std::filesystem::path roster_file_;
    const std::filesystem::path subnet_file_;
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> tombstones_;  // "subnet\npeer"
    // none until subnet.json first reads; a check without the watch refreshes it
    mutable std::optional<std::set<std::string, std::less<>>> held_;
    bool watched_ = false;
    std::uint64_t reads_ = 0;
    std::vector<std::function<void()>> listeners_;
    std::vector<std::function<void()>> revocation_listeners_;
    std::jthread watch_;  // last: it stops and joins before the rest goes
};

}  // namespace vyn::daemon
