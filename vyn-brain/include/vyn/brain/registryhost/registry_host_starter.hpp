#pragma once
// The registry host as one of the brain's net consumers: opened once, when
// the network consumers start, and published in a slot that the consumers
// started after it (the dispatch, the peer pump) read.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/brain/registryhost/registry_host.hpp"

namespace vyn::brain::registryhost {

class RegistryHostSlot {
  public:
    void publish(std::shared_ptr<RegistryHost> host);
    // None until the starter has run.
    std::shared_ptr<RegistryHost> get() const;

  private:
    mutable std::mutex lock_;
    std::shared_ptr<RegistryHost> host_;
};

// Opens the host for the node the broker named (else the home's node key) and
// publishes it. Without a node id there is nothing to own: one line, no host.
NetConsumerStarter registry_host_starter(std::filesystem::path home, std::function<RegistryHostHooks()> hooks,
                                         std::shared_ptr<RegistryHostSlot> slot);

}  // namespace vyn::brain::registryhost
