#pragma once
// When a machine joins a subnet under a new node key, the rows its old key
// left behind are superseded: the old key is tombstoned in the roster (in
// memory; the caller saves it), its rows leave the subnet's file, and it is
// listed in "repair-evict.meta" so that the brain drops it from memory at its
// next pass. Runs in the daemon, on the registry directory alone; it takes no
// lock of the brain's host.
//
// Only a key that is silent is superseded: one with no "heard.meta" entry
// within the evict-after window. A joiner's label and machine id are its own
// word, so a live member is never locked out by someone claiming them; and
// this node's own key never is (two homes on one machine share both).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/roster/roster_store.hpp"

namespace vyn::brain::registryhost {

struct RekeyNotice {
    std::string label;
    std::string machine_id;
    std::string old_node;
    std::string new_node;
    bool operator==(const RekeyNotice&) const = default;
};

// What a joiner claims about itself.
struct RekeyClaim {
    std::string subnet;
    std::string new_node;
    std::string label;
    std::string machine_id;
};

struct RekeySweepEnv {
    std::filesystem::path registry_dir;
    std::string local_node;                     // never superseded
    std::uint64_t evict_after_ms = 300'000;     // a key heard within this is live
    std::uint64_t now_ms = 0;                   // 0: the clock
    std::function<void(std::string_view)> log;  // empty: standard error
};

std::vector<RekeyNotice> registry_rekey_sweep(store::RosterStore& roster, const RekeyClaim& claim,
                                              const RekeySweepEnv& env);

}  // namespace vyn::brain::registryhost
