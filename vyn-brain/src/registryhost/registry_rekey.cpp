#include "vyn/brain/registryhost/registry_rekey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain::registryhost {

std::vector<RekeyNotice> registry_rekey_sweep(store::RosterStore& roster, const RekeyClaim& claim,
                                              const RekeySweepEnv& env) {
    namespace reg = net::registry;
    const auto say = [&](std::string_view line) {
        if (env.log)
            env.log(line);
        else
            (void)proto::emit_line(line);
    };
    auto path = store::registry_subnet_file(env.registry_dir, claim.subnet);
    if (!path) {
        say(store::registry_unsafe_subnet_line(claim.subnet));
        return {};
    }
    auto text = sys::read_file(*path);
    if (!text) return {};
    auto registry = reg::subnet_registry_from_text(*text);
    if (!registry) return {};

    const std::uint64_t now = env.now_ms != 0 ? env.now_ms : now_unix_ms_or_zero();
    const auto heard = store::heard_meta_read(env.registry_dir);
    const auto live = [&](const std::string& node) {
        auto it = heard.find(node);
        if (it == heard.end()) return false;
        return (now > it->second ? now - it->second : 0) <= env.evict_after_ms;
    };

    std::vector<std::string> superseded;
    for (const auto& [id, list] : registry->by_id)
        for (const auto& row : list) {
            if (row.node == claim.new_node || row.node == env.local_node) continue;
            if (row.node_label != claim.label || row.machine_id != claim.machine_id) continue;
            if (std::find(superseded.begin(), superseded.end(), row.node) != superseded.end()) continue;
            if (live(row.node)) continue;
            superseded.push_back(row.node);
        }
    if (superseded.empty()) return {};

    std::vector<RekeyNotice> notices;
    const std::string stamp = std::to_string(now);
    for (const auto& old_node : superseded) {
        store::roster_add_tombstone(roster, claim.subnet, old_node, stamp);
        say(
            fmt::format("MACHINE_REKEYED:{} machine '{}' (id {}…): last seen as {}…, now presents {}… "
                        "(roster tombstoned — awareness only, not a block)",
                        claim.subnet, claim.label, proto::short_id(claim.machine_id),
                        proto::short_id(old_node), proto::short_id(claim.new_node)));
        notices.push_back(RekeyNotice{claim.label, claim.machine_id, old_node, claim.new_node});
    }

    const std::set<std::string> gone(superseded.begin(), superseded.end());
    (void)reg::registry_remove_instances(
        *registry, [&](std::string_view, const reg::Instance& row) { return gone.contains(row.node); });
    (void)store::registry_file_write(*path, reg::subnet_registry_file_text(*registry));
    (void)store::repair_evict_add(env.registry_dir, gone);
    return notices;
}

}  // namespace vyn::brain::registryhost
