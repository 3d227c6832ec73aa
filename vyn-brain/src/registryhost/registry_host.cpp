#include "vyn/brain/registryhost/registry_host.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/machine_identity.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain::registryhost {

namespace {

std::size_t registry_row_count(const Registries& registries) {
    std::size_t rows = 0;
    for (const auto& [subnet, registry] : registries)
        for (const auto& [id, list] : registry.by_id)
            rows += list.size();
    return rows;
}

}  // namespace

void RegistryHost::say(std::string_view line) const {
    if (hooks.log)
        hooks.log(line);
    else
        (void)proto::emit_line(line);
}

std::uint64_t now_unix_ms_or_zero() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::unique_ptr<RegistryHost> registry_host_open(std::string node, const std::filesystem::path& home,
                                                 RegistryHostHooks hooks) {
    auto host = std::make_unique<RegistryHost>();
    host->node = std::move(node);
    host->home = home;
    host->dir = store::registry_dir_path_in(home);
    host->hooks = std::move(hooks);
    host->epoch = store::epoch_open_at(store::epoch_path_in(home));

    Registries loaded;
    for (auto& [subnet, registry] : net::registry::registry_files_load(host->dir)) {
        if (!store::registry_subnet_name_ok(subnet)) {
            host->say(store::registry_unsafe_subnet_line(subnet));
            host->unsafe_said.insert(subnet);
            continue;
        }
        loaded.emplace(subnet, std::move(registry));
    }
    host->say(fmt::format("REGISTRY_SNAPSHOT_HYDRATE:{}:subnets={} rows={} dir={} wall_ms={}", host->node,
                          loaded.size(), registry_row_count(loaded), host->dir.string(),
                          now_unix_ms_or_zero()));
    host->registries = std::move(loaded);

    host->node_label = host->hooks.computer_name ? host->hooks.computer_name() : store::computer_name();
    host->machine_id = host->hooks.machine_id ? host->hooks.machine_id()
                                              : store::machine_identity_in(store::read_machine_guid(),
                                                                           store::identity_dir_in(home));
    return host;
}

void registry_persist(RegistryHost& host) {
    {
        std::lock_guard guard(host.registries_lock);
        if (host.registries.empty()) return;
    }
    // Only the subnets the node still holds are written, and under the subnet
    // store's lock: a leave drops a subnet's file under that lock, so no write
    // racing the leave can bring the file back for later commands to route by.
    (void)store::subnet_store_update_at(store::subnet_path_in(host.home), [&](store::SubnetStore& held) {
        std::lock_guard guard(host.registries_lock);
        if (!sys::create_dirs(host.dir, 0700)) return false;
        for (const auto& [subnet, registry] : host.registries) {
            if (!store::subnet_store_find(held, subnet)) continue;
            auto path = store::registry_subnet_file(host.dir, subnet);
            if (!path) {
                if (host.unsafe_said.insert(subnet).second)
                    host.say(store::registry_unsafe_subnet_line(subnet));
                continue;
            }
            (void)store::registry_file_write(*path, net::registry::subnet_registry_file_text(registry));
        }
        return false;
    });
    std::lock_guard guard(host.heard_lock);
    if (host.heard.empty()) return;
    std::vector<std::pair<std::string, std::uint64_t>> entries(host.heard.begin(), host.heard.end());
    (void)store::registry_file_write(store::heard_meta_path(host.dir), store::heard_meta_text(entries));
}

std::optional<net::registry::SubnetRegistry> registry_of_subnet(RegistryHost& host, std::string_view subnet) {
    std::lock_guard guard(host.registries_lock);
    auto it = host.registries.find(subnet);
    if (it == host.registries.end()) return std::nullopt;
    return it->second;
}

std::vector<net::registry::Instance> registry_instances_everywhere(RegistryHost& host,
                                                                   std::string_view endpoint_id) {
    std::vector<net::registry::Instance> out;
    std::lock_guard guard(host.registries_lock);
    for (const auto& [subnet, registry] : host.registries)
        for (const auto& instance : net::registry::registry_instances_of(registry, endpoint_id))
            out.push_back(instance);
    return out;
}

net::registry::NodeLiveness registry_host_node_liveness(RegistryHost& host) {
    net::registry::NodeLiveness out;
    std::lock_guard guard(host.registries_lock);
    for (const auto& [subnet, registry] : host.registries)
        for (const auto& [node, live] : net::registry::registry_node_liveness(registry)) {
            auto [slot, fresh] = out.try_emplace(node, live);
            if (!fresh) slot->second = slot->second || live;
        }
    return out;
}

std::optional<std::uint64_t> registry_last_admit_ms(const RegistryHost& host) {
    const std::uint64_t ms = host.last_admit_ms.load(std::memory_order_relaxed);
    if (ms == 0) return std::nullopt;
    return ms;
}

void advertise_now_touch(const std::filesystem::path& home) {
    const auto path = store::advertise_now_path_in(home);
    if (!sys::create_dirs(path.parent_path(), 0700)) return;
    (void)sys::write_file(path, "", 0600);
}

void advertise_now_touch() {
    if (auto home = store::home_dir()) advertise_now_touch(*home);
}

bool trigger_consume(const std::filesystem::path& path) {
    return sys::remove_file(path).has_value();
}

}  // namespace vyn::brain::registryhost
