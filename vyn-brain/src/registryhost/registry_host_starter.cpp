#include "vyn/brain/registryhost/registry_host_starter.hpp"

#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"

namespace vyn::brain::registryhost {

void RegistryHostSlot::publish(std::shared_ptr<RegistryHost> host) {
    std::lock_guard guard(lock_);
    host_ = std::move(host);
}

std::shared_ptr<RegistryHost> RegistryHostSlot::get() const {
    std::lock_guard guard(lock_);
    return host_;
}

NetConsumerStarter registry_host_starter(std::filesystem::path home, std::function<RegistryHostHooks()> hooks,
                                         std::shared_ptr<RegistryHostSlot> slot) {
    return NetConsumerStarter{
        "registry-host", false,
        [home = std::move(home), hooks = std::move(hooks), slot](const NetConsumerArgs& args) {
            std::string node = args.node_id;
            if (node.empty()) node = store::local_node_id_or_empty_at(store::node_key_path_in(home));
            if (node.empty()) {
                (void)proto::emit_line("REGISTRY_HOST_SKIP: this node has no id yet; no registry host");
                return;
            }
            slot->publish(registry_host_open(std::move(node), home, hooks ? hooks() : RegistryHostHooks{}));
        }};
}

}  // namespace vyn::brain::registryhost
