#include "vyn/net/discovery/discovery.hpp"

#include <algorithm>

#include "vyn/proto/limits.hpp"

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

EndpointAddr merge_bounded(const proto::NodePublicKey& id, const std::vector<EndpointAddr>& records) {
    EndpointAddr out{id, {}, {}};
    // In turns: the first address of every record, then the second, ...
    const auto take = [&](auto member, std::size_t& kept) {
        for (std::size_t i = 0; kept < proto::limits::resolved_addrs; ++i) {
            bool any = false;
            for (const auto& r : records) {
                const auto& list = r.*member;
                if (i >= list.size()) continue;
                any = true;
                auto& into = out.*member;
                if (kept < proto::limits::resolved_addrs &&
                    std::find(into.begin(), into.end(), list[i]) == into.end()) {
                    into.push_back(list[i]);
                    ++kept;
                }
            }
            if (!any) break;
        }
    };
    std::size_t ips = 0, relays = 0;
    take(&EndpointAddr::addrs, ips);
    take(&EndpointAddr::relays, relays);
    return proto::endpoint_addr_canonical(std::move(out));
}

void Discovery::resolve(const proto::NodePublicKey& id, std::move_only_function<void(EndpointAddr)> done) {
    // The answers meet here; the last provider to answer completes the call.
    struct Gather {
        explicit Gather(const proto::NodePublicKey& key) : id(key) {}
        proto::NodePublicKey id;
        std::mutex mutex;
        std::size_t left = 0;
        std::vector<EndpointAddr> records;
        std::move_only_function<void(EndpointAddr)> done;
    };
    if (providers_.empty()) return done(EndpointAddr{id, {}, {}});
    auto gather = std::make_shared<Gather>(id);
    gather->left = providers_.size();
    gather->done = std::move(done);
    for (auto& p : providers_)
        p->resolve(id, [gather](std::vector<EndpointAddr> records) {
            std::unique_lock lock(gather->mutex);
            for (auto& r : records)
                if (r.id == gather->id) gather->records.push_back(std::move(r));
            if (--gather->left != 0) return;
            auto found = merge_bounded(gather->id, gather->records);
            auto d = std::move(gather->done);
            lock.unlock();
            d(std::move(found));
        });
}

}  // namespace vyn::net::discovery
