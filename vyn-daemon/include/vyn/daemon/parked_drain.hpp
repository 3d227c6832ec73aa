// The parked drain: the mail waiting in the spool of an idle broker-hosted
// endpoint, injected into its session through the broker. Started by the
// api verb that reports the endpoint idle, by a send that finds it idle, and
// by the live-agent host for every endpoint it finds due.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/sys/file.hpp"

namespace vyn::daemon {

// The broker hosts the endpoint (its perch is live, no listener address is
// registered, its record's `controllable` is true), its `.idle` marker exists
// and its spool holds an undelivered message whose time to live has not run out.
bool parked_drain_due(const std::filesystem::path& endpoint_root, std::string_view id);

// The state of a spool's files: the database and its write-ahead log (a zero
// stamp when there is none). Every write to the spool changes one of them.
struct SpoolFiles {
    sys::FileStamp db, wal;
    bool operator==(const SpoolFiles&) const = default;
};

// The spool's files in the endpoint's directory as they stand; none when its
// database is missing or cannot be looked at.
std::optional<SpoolFiles> parked_spool_files(const std::filesystem::path& endpoint_dir);

// What a caller that asks again and again (the live-agent host, every 5 s)
// remembers between its asks: the spools found with nothing due, as their
// files stood then. A spool whose files have not changed since has nothing due
// still (the count only falls as times to live run out), so it is not opened
// again; only files untouched for a while are remembered, so a write within
// the file system's clock tick of the look is never mistaken for none.
class ParkedDrainMemo {
  public:
    bool quiet(std::string_view id, const SpoolFiles& now) const;
    void note(std::string_view id, std::optional<SpoolFiles> quiet_as);

  private:
    mutable std::mutex lock_;
    std::map<std::string, SpoolFiles, std::less<>> quiet_;
};

// parked_drain_due, skipping the spool that `memo` knows has nothing due.
bool parked_drain_due(const std::filesystem::path& endpoint_root, std::string_view id, ParkedDrainMemo& memo);

// Injects the idle endpoint's undelivered, not deferred messages in their
// order; after the first the broker does not take, the rest go back to the
// spool. Each injected message is published as MSG_IN. The number injected.
std::uint64_t inject_into_endpoint(const std::filesystem::path& home,
                                   const std::filesystem::path& endpoint_root, std::string_view target,
                                   std::uint64_t now_ms);

}  // namespace vyn::daemon
