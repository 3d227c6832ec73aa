#pragma once
// Finding a node's addresses by its id alone, and telling others ours. An
// endpoint holds one Discovery made of providers (a directory of records, the
// local network's mDNS); dialling a bare id asks each of them and races every
// address they give, since several endpoints may hold one id at once (every
// member of a subnet binds the same meet identity).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vyn/proto/endpoint_addr.hpp"

namespace vyn::net::discovery {

using proto::EndpointAddr;
using Resolved = std::move_only_function<void(std::vector<EndpointAddr>)>;

// One source of other nodes' addresses and one place ours is told. Each
// endpoint has providers of its own, so what one publishes is its own record.
// Calls may come from any thread.
class Provider {
  public:
    virtual ~Provider() = default;
    // Makes `addr` this publisher's record, replacing the one it published before.
    virtual void publish(const EndpointAddr& addr) = 0;
    // Takes this publisher's record back (nothing when it has none).
    virtual void withdraw() = 0;
    // The records known for `id`, each from one publisher. `done` runs once,
    // on any thread, possibly before resolve returns.
    virtual void resolve(const proto::NodePublicKey& id, Resolved done) = 0;
};

// One record of all the records' addresses, at most limits::resolved_addrs
// of each kind, taken in turns (every record's first address, then every
// second, ...) so no record crowds out another.
EndpointAddr merge_bounded(const proto::NodePublicKey& id, const std::vector<EndpointAddr>& records);

class Discovery {
  public:
    explicit Discovery(std::vector<std::unique_ptr<Provider>> providers);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    void publish(const EndpointAddr& addr);
    void withdraw();
    // The addresses the providers know for `id`, as one record (empty when
    // none knows it), once all have answered: merge_bounded of their records.
    void resolve(const proto::NodePublicKey& id, std::move_only_function<void(EndpointAddr)> done);
    bool empty() const { return providers_.empty(); }

  private:
    std::vector<std::unique_ptr<Provider>> providers_;
};

}  // namespace vyn::net::discovery
