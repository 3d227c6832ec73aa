#include "vyn/hubs/livehost/live_fork.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::hubs::livehost {

namespace {

ForkResult live_fork_end(net::wire::ForkOutcome kind, std::string reason = {}) {
    return ForkResult{kind, std::move(reason)};
}

// The home's `sync_subnets` entry for the new id, when it has none yet.
void live_fork_record_sync_subnet(std::string_view new_id, std::string_view subnet) {
    // Under the store's lock, so a change another process makes meanwhile
    // stays; the fork stands without the entry.
    (void)store::visibility_update([&](store::VisibilityStore& visibility) {
        if (!store::visibility_sync_list(visibility, new_id))
            store::visibility_set_sync_list(visibility, new_id, {std::string(subnet)});
    });
}

}  // namespace

std::expected<ForkContextArm, std::string> fork_context_open() {
    auto opened = store::context_store_open_tracked();
    if (!opened) return std::unexpected(opened.error().text());
    auto context = std::make_shared<const store::ContextStore>(std::move(*opened));
    ForkContextArm arm;
    arm.fork = [context](std::string_view source,
                         std::string_view new_id) -> std::expected<void, std::string> {
        if (auto forked = store::context_fork_agent(*context, source, new_id); !forked)
            return std::unexpected(forked.error().text());
        return {};
    };
    arm.remove = [context](std::string_view id) -> std::expected<void, std::string> {
        if (auto removed = store::context_remove_agent(*context, id); !removed)
            return std::unexpected(removed.error().text());
        return {};
    };
    return arm;
}

ForkResult livehost_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                         std::uint64_t started, const ForkContextOpen& open_context) {
    using net::wire::ForkOutcome;
    if (auto valid = proto::validate_endpoint_id(new_id); !valid)
        return live_fork_end(ForkOutcome::BadRequest,
                             fmt::format("invalid new id: {}", valid.error().text()));
    if (new_id == source)
        return live_fork_end(ForkOutcome::BadRequest,
                             "a same-node fork needs a new id (one perch per name per node)");
    if (auto reserved = policy::engineroom::check_not_engine_room_id(new_id); !reserved)
        return live_fork_end(ForkOutcome::BadRequest, reserved.error());

    const auto subnets = store::subnet_store_load();
    if (!store::subnet_store_find(subnets, subnet)) return live_fork_end(ForkOutcome::NoSubnet);

    // The source may come from a peer: an id the rule refuses is no path, and
    // so no source (endpoint_dir checks it).
    auto source_dir = store::endpoint_dir(source);
    if (!source_dir) return live_fork_end(ForkOutcome::NoSource);
    const auto source_record = store::info_read(*source_dir);
    if (!source_record) return live_fork_end(ForkOutcome::NoSource);

    auto new_dir = store::endpoint_dir(new_id);
    if (!new_dir)
        return live_fork_end(ForkOutcome::Failed, fmt::format("{}: {}", new_id, new_dir.error().text()));
    if (store::info_read(*new_dir))
        return live_fork_end(ForkOutcome::Taken, "a perch already holds this id on this node");

    if (auto registry_dir = store::registry_dir_path()) {
        const auto registries = net::registry::registry_files_load(*registry_dir);
        if (auto found = registries.find(std::string(subnet)); found != registries.end()) {
            const auto instances = net::registry::registry_instances_of(found->second, new_id);
            if (!instances.empty()) {
                std::string nodes;
                for (const auto& instance : instances) {
                    if (!nodes.empty()) nodes += ", ";
                    nodes += instance.node;
                }
                return live_fork_end(
                    ForkOutcome::Taken,
                    fmt::format("already exists in subnet '{}' on node(s): {}", subnet, nodes));
            }
        }
    }

    if (!open_context) return live_fork_end(ForkOutcome::Failed, "context store: not given");
    auto context = open_context();
    if (!context)
        return live_fork_end(ForkOutcome::Failed, fmt::format("context store: {}", context.error()));
    if (auto forked = context->fork(source, new_id); !forked)
        return live_fork_end(ForkOutcome::Failed,
                             fmt::format("{} -> {}: {}", source, new_id, forked.error()));

    if (auto made = store::create_private_dirs(*new_dir); !made)
        return live_fork_end(ForkOutcome::Failed, fmt::format("{}: {}", new_id, made.error().text()));
    auto record =
        store::info_json_new(new_id, std::to_string(started), sys::current_pid(), "", "ready_agent");
    record.home_subnet = std::string(subnet);
    record.resources = source_record->resources;
    record.adapter = source_record->adapter;
    if (auto written = store::info_write_locked(*new_dir, record); !written)
        return live_fork_end(ForkOutcome::Failed, fmt::format("{}: {}", new_id, written.error().text()));

    live_fork_record_sync_subnet(new_id, subnet);
    return live_fork_end(ForkOutcome::Forked);
}

ForkResult livehost_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                         std::uint64_t started) {
    return livehost_fork(source, new_id, subnet, started, fork_context_open);
}

}  // namespace vyn::hubs::livehost
