#pragma once
// The apply feeds: the readers of the one-way streams on which peers push
// replicated state (notification rows, registry rows and node labels, seals
// and enrollments). They share the reply feeds' way of reading (from the
// stream's start, complete lines, until its end) but never answer: each
// merges what it reads into this node's stores and ends Served with a count,
// or Failed where a store fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/brain/pumpsteps/notif_sync.hpp"
#include "vyn/brain/registryhost/registry_advert.hpp"
#include "vyn/net/replicate/feed_records.hpp"
#include "vyn/net/sealmsg/seal_wire.hpp"
#include "vyn/net/xnode/seal_intake.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::brain::registryhost {
struct RegistryHost;
}

namespace vyn::brain::dispatch {

using FeedLog = std::function<void(std::string_view)>;

// What the apply feeds reach beyond their stream.
struct ApplyFeedEnv {
    std::filesystem::path home;
    // The registry host; none: Registry streams fail until it is open.
    std::function<std::shared_ptr<registryhost::RegistryHost>()> registry_host;
    // Asks the resting module to shift the endpoint's rest state. Empty: no
    // shift is asked for.
    std::function<std::expected<void, std::string>(std::string_view endpoint)> rest_shift;
    FeedLog log;  // empty: standard error
};

DispatchOutcome notif_feed(StreamCall& call, const ApplyFeedEnv& env);
DispatchOutcome registry_feed(StreamCall& call, const ApplyFeedEnv& env);
DispatchOutcome seal_feed(StreamCall& call, const ApplyFeedEnv& env);

// ---- The merges, without the stream ----

// Applies again, each time the home's roster changes and for at most
// `limits::advert_member_wait`, the batches refused as their sender was no
// member here: a member that joined through another moments ago sends its
// rows before this node's roster names it.
void registry_apply_once_member(registryhost::RegistryHost& host, const std::filesystem::path& home,
                                const std::vector<net::replicate::FeedBatch>& refused);

// Routes one newly stored row; an error is only reported.
using NotifRouteRow = std::function<std::expected<void, std::string>(const store::NotifRow& row)>;

// Merges one delivery's records and routes each row that was new here and is
// not dismissed. Returns the number of merge outcomes, or the failure the
// merge stopped at ("notif join <notif_id>: <error>"), once the rows joined
// before it have been routed.
std::expected<std::uint64_t, std::string> notif_feed_apply(store::Database& db, std::string_view own_node,
                                                           std::string_view peer,
                                                           std::span<const net::notif::NotifRecord> records,
                                                           const pumpsteps::MembershipView& view,
                                                           const NotifRouteRow& route, const FeedLog& log);

// The registry side of one feed stream: batches of at least the batch
// threshold go to the registry host as they fill, the rest at the end; each
// endpoint the host reports woken is shifted at most once per stream, and only
// when it has a runtime record on this node.
class RegistryFeedApply {
  public:
    using Apply = std::function<registryhost::AdvertResult(const net::replicate::FeedBatch&)>;
    using HasRecord = std::function<bool(std::string_view endpoint)>;
    using Shift = std::function<std::expected<void, std::string>(std::string_view endpoint)>;

    RegistryFeedApply(std::string peer, Apply apply, HasRecord has_record, Shift shift, FeedLog log,
                      std::size_t threshold = proto::limits::registry_feed_batch_records);
    RegistryFeedApply(const RegistryFeedApply&) = delete;
    RegistryFeedApply& operator=(const RegistryFeedApply&) = delete;
    void deliver(std::string_view bytes) { batcher_.deliver(bytes); }
    void end() { batcher_.end(); }
    std::uint64_t applied() const { return applied_; }

  private:
    void take(net::replicate::FeedBatch&& batch);

    Apply apply_;
    HasRecord has_record_;
    Shift shift_;
    FeedLog log_;
    std::set<std::string, std::less<>> shifted_;
    std::uint64_t applied_ = 0;
    net::replicate::FeedBatcher batcher_;
};

// Whether the endpoint has its info.json under the root (an id that breaks
// the endpoint-id rule has none).
bool endpoint_has_record(const std::filesystem::path& endpoint_root, std::string_view endpoint);

// One delivery of the seal feed: the intake of its records into the seal and
// enrollment stores under their lock files, and the saves of what was newly
// stored (seals first). A failed save is the error.
std::expected<net::xnode::SealBatchCount, std::string> seal_feed_apply(
    const std::filesystem::path& home, std::span<const net::sealmsg::SealWireRecord> records,
    std::string_view peer, const net::xnode::SubnetMemberContext& context);

}  // namespace vyn::brain::dispatch
