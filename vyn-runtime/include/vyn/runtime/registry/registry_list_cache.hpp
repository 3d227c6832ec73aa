#pragma once
// The registry's listing kept by one long-lived reader (the live-agent host
// asks for it every pass): listed again only once a file the listing read, or
// the adapters directory, has another stamp. The registry itself keeps no
// state; the cache is its caller's.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "vyn/runtime/registry/registry.hpp"

namespace vyn::runtime::registry {

class RegistryListCache {
  public:
    RegistryListCache();
    ~RegistryListCache();
    // registry_list of `adapters`, from the cache while nothing it read moved.
    // Warnings go to `warnings` only when it lists afresh.
    const RegistryEntries& list(const Path& adapters, proto::Sink& warnings);
    // How many times it listed afresh.
    std::uint64_t listings() const { return listings_; }

  private:
    bool still(const Path& adapters) const;

    Path dir_;
    // Each file looked at, with its stamp then (none: it was not there).
    struct Inputs;
    std::unique_ptr<Inputs> inputs_;
    RegistryEntries entries_;
    bool kept_ = false;
    std::uint64_t listings_ = 0;
};

}  // namespace vyn::runtime::registry
