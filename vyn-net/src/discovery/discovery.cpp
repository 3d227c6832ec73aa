#include "vyn/net/discovery/discovery.hpp"

namespace vyn::net::discovery {

Discovery::Discovery(std::vector<std::unique_ptr<Provider>> providers) : providers_(std::move(providers)) {}

Discovery::~Discovery() {
    withdraw();
}

void Discovery::publish(const EndpointAddr& addr) {
    for (auto& p : providers_)
        p->publish(addr);
}

void Discovery::withdraw() {
    for (auto& p : providers_)
        p->withdraw();
}

void Discovery::resolve(const proto::NodePublicKey& id, std::move_only_function<void(EndpointAddr)> done) {
    // The answers meet here; the last provider to answer completes the call.
    struct Gather {
        explicit Gather(const proto::NodePublicKey& id) : found{id, {}, {}} {}
        std::mutex mutex;
        std::size_t left = 0;
        EndpointAddr found;
        std::move_only_function<void(EndpointAddr)> done;
    };
    if (providers_.empty()) return done(EndpointAddr{id, {}, {}});
    auto gather = std::make_shared<Gather>(id);
    gather->left = providers_.size();
    gather->done = std::move(done);
    for (auto& p : providers_)
        p->resolve(id, [gather](std::vector<EndpointAddr> records) {
            std::unique_lock lock(gather->mutex);
            for (auto& r : records) {
                if (!(r.id == gather->found.id)) continue;
                gather->found.addrs.insert(gather->found.addrs.end(), r.addrs.begin(), r.addrs.end());
                gather->found.relays.insert(gather->found.relays.end(), r.relays.begin(), r.relays.end());
            }
            if (--gather->left != 0) return;
            auto found = proto::endpoint_addr_canonical(std::move(gather->found));
            auto d = std::move(gather->done);
            lock.unlock();
            d(std::move(found));
        });
}

}  // namespace vyn::net::discovery
