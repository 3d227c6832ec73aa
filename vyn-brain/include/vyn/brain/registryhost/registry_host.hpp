#pragma once
// The brain's single owner of the subnet registries: one `SubnetRegistry` per
// subnet in memory under one lock, written back to `<subnet>.json` in the
// registry directory after every change. Once per registry pass it rebuilds
// this node's own rows (registry_refresh.hpp); it merges what peers advertise
// and evicts the rows nobody vouches for any more (registry_advert.hpp).
//
// Lock order: `registries` before `epoch` (the refresh), `heard` before
// `registries` (the silent eviction). Persist never holds two at once. File
// writes happen with no host lock held, except in persist, which holds
// `registries` while it writes the subnet files and `heard` for "heard.meta".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/epoch.hpp"

namespace vyn::store {
struct SubnetStore;
struct VisibilityStore;
}  // namespace vyn::store

namespace vyn::brain::registryhost {

using Registries = std::map<std::string, net::registry::SubnetRegistry, std::less<>>;

// What the host reaches through its caller: the daemon's configuration and
// records the brain may not read itself. An empty hook takes the default
// written beside it.
struct RegistryHostHooks {
    // The configuration's `resources_blurb`. Empty: none.
    std::function<std::optional<std::string>()> resources_blurb;
    // Whether the engine room may be advertised. Empty: it is not.
    std::function<bool()> engine_room_discoverable;
    // Brings the visibility store up to date for the endpoints under the root
    // (in memory) and names the endpoints whose sync lists it seeded; the
    // refresh then writes those lists to the store on disk. Empty: homeless
    // endpoints are given the node's only subnet as their home.
    std::function<std::vector<std::string>(const std::filesystem::path& endpoint_root,
                                           const store::SubnetStore& subnets, store::VisibilityStore& visibility)>
        scan_endpoint_infos;
    // This machine's label and id. Empty: the computer name, and the machine
    // identity of the home.
    std::function<std::optional<std::string>()> computer_name;
    std::function<std::optional<std::string>()> machine_id;
    // Where the host's lines go. Empty: standard error, one write per line.
    std::function<void(std::string_view)> log;
};

struct RegistryHost {
    std::string node;            // this node's id
    std::filesystem::path home;  // the home the identity directory is in
    std::filesystem::path dir;   // <identity dir>/registry
    std::optional<std::string> node_label;
    std::optional<std::string> machine_id;
    RegistryHostHooks hooks;

    std::mutex heard_lock;
    std::unordered_map<std::string, std::uint64_t> heard;  // node id → when last heard (wall ms)
    std::atomic<std::uint64_t> last_admit_ms{0};           // relaxed; 0: none

    std::mutex registries_lock;
    Registries registries;
    std::set<std::string, std::less<>> unsafe_said;  // subnet names already reported, under registries_lock

    std::mutex epoch_lock;
    store::EpochCounter epoch;

    void say(std::string_view line) const;
};

// Opens the epoch counter, loads the registry directory (one
// "REGISTRY_SNAPSHOT_HYDRATE:" line) and takes this machine's label and id.
// Never fails: unreadable files are skipped, a missing directory gives none.
std::unique_ptr<RegistryHost> registry_host_open(std::string node, const std::filesystem::path& home,
                                                 RegistryHostHooks hooks = {});

// Writes every registry to its file and `heard` to "heard.meta"; failures are
// left for the next persist. Writes nothing while no registry exists.
void registry_persist(RegistryHost& host);

// Reads, each a copy taken under the lock.
std::optional<net::registry::SubnetRegistry> registry_of_subnet(RegistryHost& host, std::string_view subnet);
// Every instance of the endpoint id, over the subnets in name order.
std::vector<net::registry::Instance> registry_instances_everywhere(RegistryHost& host,
                                                                   std::string_view endpoint_id);
// Node id → true when one of its rows, in any subnet, is not Offline.
net::registry::NodeLiveness registry_host_node_liveness(RegistryHost& host);
// When an advertisement last admitted an entry; none before the first.
std::optional<std::uint64_t> registry_last_admit_ms(const RegistryHost& host);

// Runs `op` on the node's epoch counter with the host's epoch lock held.
template <class Op>
auto epoch_lock_apply(RegistryHost& host, Op&& op) -> decltype(op(host.epoch)) {
    std::lock_guard guard(host.epoch_lock);
    return op(host.epoch);
}

// Writes the empty "advertise-now" in the identity directory (made when
// missing); every error is ignored.
void advertise_now_touch(const std::filesystem::path& home);
void advertise_now_touch();
// Removes the file; true when the removal succeeded.
bool trigger_consume(const std::filesystem::path& path);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms_or_zero();

}  // namespace vyn::brain::registryhost
