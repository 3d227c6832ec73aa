/*
 * Serves the one-way streams on which a peer pushes notifications, registry rows or seals, and
 * applies them to this node's stores. The three handlers share one reader, which hands over raw
 * bytes until the peer ends the stream; each handler turns them into records or batches, applies
 * them as they come and sums up the counts. What a handler needs to judge the rows, such as its
 * membership view or trust context, is loaded once before reading starts. An error from the reader
 * or from applying makes the whole call a failed outcome, while a failed notification routing or
 * rest shift is only logged.
 */
#include "vyn/brain/dispatch/apply_feeds.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/brain/pumpsteps/pump_steps.hpp"
#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain::dispatch {

namespace {

// Reads the stream from its start until its end, handing each delivery's
// bytes to `on_data`; an error of `on_data` ends the read with it. Nothing is
// ever written back: the peer only writes.
template <class OnData>
std::expected<void, std::string> apply_stream_read(StreamCall& call, OnData&& on_data) {
    if (auto sent = wire::broker_net_stream_subscribe(call.client, call.stream_id, 0); !sent)
        return std::unexpected(sent.error().text());
    for (;;) {
        // The deadline is taken anew for each wait, so it limits the silence between two events
        // and not the length of the whole feed.
        auto msg = wire::brain_event_loop(call.client, wire::broker_deadline_instant(call.client));
        if (!msg) return std::unexpected(msg.error().text());
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == call.stream_id) {
            // The view points into the message of this round, so on_data must copy whatever it
            // wants to keep.
            if (auto done = on_data(std::string_view(data->bytes)); !done) return done;
        } else if (auto* eof = std::get_if<wire::NetStreamEof>(&*msg); eof && eof->stream_id == call.stream_id) {
            return {};
        } else if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) {
            return std::unexpected(error->message);
        }
    }
}

// An empty string stands for "not known", both when the status call fails and when the status has
// no node id.
std::string own_node_of(wire::BrokerClient& client) {
    auto status = wire::broker_net_status(client);
    if (!status || !status->node_id_hex) return {};
    return *status->node_id_hex;
}

}  // namespace

// ---- Notification feed ---------------------------------------------------------------

std::expected<std::uint64_t, std::string> notif_feed_apply(store::Database& db, std::string_view own_node,
                                                           std::string_view peer,
                                                           std::span<const net::notif::NotifRecord> records,
                                                           const pumpsteps::MembershipView& view,
                                                           const NotifRouteRow& route, const FeedLog& log) {
    // The merge does not stop the function when it fails: its outcomes cover the records dealt
    // with so far, with outcomes[i] belonging to records[i], and the failure is returned only
    // after those rows were routed.
    const auto merged = pumpsteps::notif_sync_merge(db, own_node, peer, records, view);
    const auto& outcomes = merged.outcomes;
    // The rows joined before a failure are stored: they are surfaced all the
    // same, or a later feed would find them unchanged and nobody would see them.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const store::NotifRow& row = std::get<net::notif::Row>(records[i]).row;
        // Only rows that are new here and not yet dismissed are shown. A row that was already
        // stored has had its turn, and showing it again would repeat the notification.
        if (outcomes[i] != pumpsteps::SyncMergeOutcome::Inserted || row.dismissed) continue;
        // The row is stored by now, so a routing error goes to the log and the remaining rows
        // still get their turn.
        if (auto routed = route(row); !routed)
            dispatch_say(log, fmt::format("NOTIF_FEED_SURFACE_FAIL:{}: {}", row.notif_id, routed.error()));
    }
    if (merged.failure) return std::unexpected(*merged.failure);
    // Counts the merged records, including those that were unchanged or dismissed, so it can be
    // higher than the number of rows routed.
    return outcomes.size();
}

DispatchOutcome notif_feed(StreamCall& call, const ApplyFeedEnv& env) {
    auto db = store::notifs_open(store::notifs_db_path_in(env.home));
    if (!db) return DispatchOutcome::failed(db.error().text());
    const pumpsteps::MembershipView view = pumpsteps::membership_view_load(env.home);
    const std::string own = own_node_of(call.client);
    const msg::NotifHooks hooks = net::notif::notif_hooks_in(env.home);
    // The audience and the registries are read once per delivery that has a
    // row to route, not once per row.
    std::optional<std::pair<msg::NotifAudience, msg::NotifRegistryMap>> seen_by;
    const NotifRouteRow route = [&](const store::NotifRow& row) -> std::expected<void, std::string> {
        // Filled by the first row that needs routing, so a delivery that brings nothing new loads
        // neither. Without a load_registries hook an empty map is used.
        if (!seen_by)
            seen_by.emplace(msg::notif_audience_load_in(env.home),
                            hooks.load_registries ? hooks.load_registries() : msg::NotifRegistryMap{});
        auto routed = msg::notif_route_row(*db, row, seen_by->first, call.paths.endpoint_root, own,
                                           seen_by->second, wire::now_unix_ms(), hooks);
        if (!routed) return std::unexpected(routed.error());
        return {};
    };
    net::wire::NdjsonDecoder<net::notif::NotifRecord> decoder;
    std::uint64_t count = 0;
    auto read = apply_stream_read(call, [&](std::string_view bytes) -> std::expected<void, std::string> {
        auto records = net::wire::ndjson_decode_batch(decoder, bytes);
        // A delivery may complete no record, for instance when it holds just the start of a line;
        // the decoder waits for the rest.
        if (records.empty()) return {};
        // Dropped before each merge so that rows of this delivery are routed by the audience and
        // registries of now, not by those of an earlier delivery on a long stream.
        seen_by.reset();
        auto merged = notif_feed_apply(*db, own, call.peer, records, view, route, env.log);
        if (!merged) return std::unexpected(merged.error());
        count += *merged;
        return {};
    });
    if (!read) return DispatchOutcome::failed(read.error());
    return DispatchOutcome::served(fmt::format("notif feed: {} record(s)", count));
}

// ---- Registry feed ---------------------------------------------------------------------

bool endpoint_has_record(const std::filesystem::path& endpoint_root, std::string_view endpoint) {
    auto dir = store::endpoint_dir_in(endpoint_root, endpoint);
    if (!dir) return false;
    std::error_code ec;
    // With an error code passed in, a missing or unreadable path gives false instead of an
    // exception.
    return std::filesystem::is_regular_file(*dir / "info.json", ec);
}

// The batcher's callback holds this object's address, so the object must stay in place for as long
// as the batcher may call it.
RegistryFeedApply::RegistryFeedApply(std::string peer, Apply apply, HasRecord has_record, Shift shift, FeedLog log,
                                     std::size_t threshold)
    : apply_(std::move(apply)),
      has_record_(std::move(has_record)),
      shift_(std::move(shift)),
      log_(std::move(log)),
      batcher_(std::move(peer), [this](net::replicate::FeedBatch&& batch) { take(std::move(batch)); }, threshold) {}

void RegistryFeedApply::take(net::replicate::FeedBatch&& batch) {
    const registryhost::AdvertResult result = apply_(batch);
    applied_ += result.count;
    for (const auto& endpoint : result.woke) {
        // Each endpoint is dealt with once per feed: one that wakes in two batches is shifted for
        // the first only. It is marked even if it has no record or the shift failed, so neither is
        // tried again on this stream.
        if (shifted_.contains(endpoint)) continue;
        if (shift_ && has_record_(endpoint))
            if (auto shifted = shift_(endpoint); !shifted)
                dispatch_say(log_, fmt::format("REST_SHIFT_FAIL:{}:{}", endpoint, shifted.error()));
        shifted_.insert(endpoint);
    }
}

// A member that joined through another member moments ago sends its rows as
// its connection's roster exchange runs, which may be before this node's
// roster names it: those rows are applied again once the roster changes,
// within a bound, rather than dropped until the member's next push (its
// endpoints went unfound here for seconds after it was ready).
void registry_apply_once_member(registryhost::RegistryHost& host, const std::filesystem::path& home,
                                const std::vector<net::replicate::FeedBatch>& refused) {
    const auto roster = store::roster_path_in(home);
    // Watches the directory for the roster's name rather than the file itself, so a roster that is
    // replaced or does not exist yet can be noticed too.
    auto watch = sys::NameWatch::open(roster.parent_path(), roster.filename().string());
    // Fixed once, so repeated roster changes cannot stretch the wait beyond the bound.
    const auto until = std::chrono::steady_clock::now() + proto::limits::advert_member_wait;
    for (;;) {
        // The watch stands before each read: a change between a read and the wait wakes it.
        const auto context = registryhost::registry_trust_context(home);
        std::size_t still = 0;
        // Each round applies all the refused batches again under the freshly loaded context and
        // counts the rows still turned down; the rounds go on until that sum is 0.
        for (const auto& batch : refused)
            still += registryhost::registry_apply_advert(host, batch.peer, batch.labels, batch.instances, context)
                         .not_member;
        // Without a watch there is nothing to wait on, so this single retry is all that happens.
        if (still == 0 || !watch) return;
        // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would make it 0 and
        // give up before the time is over.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        auto change = watch->wait_for(std::stop_token{}, left);
        if (!change || *change != sys::NameWatch::Change::Changed) return;
    }
}

DispatchOutcome registry_feed(StreamCall& call, const ApplyFeedEnv& env) {
    // The hook may be unset or return null, and both end in the same failed outcome before the
    // stream is read.
    auto host = env.registry_host ? env.registry_host() : nullptr;
    if (!host) return DispatchOutcome::failed("registry host is not open");
    const registryhost::RegistryTrustContext context = registryhost::registry_trust_context(env.home);
    // Declared before the feed, as are host and context, because the feed's callback refers to all
    // three.
    std::vector<net::replicate::FeedBatch> refused;
    RegistryFeedApply feed(
        call.peer,
        [&](const net::replicate::FeedBatch& batch) {
            auto result =
                registryhost::registry_apply_advert(*host, batch.peer, batch.labels, batch.instances, context);
            // The whole batch is kept even if only some of its rows were refused. The limit bounds
            // the memory a peer can take up; refused batches beyond it are not retried here.
            if (result.not_member > 0 && refused.size() < proto::limits::advert_member_batches)
                refused.push_back(batch);
            return result;
        },
        [root = call.paths.endpoint_root](std::string_view endpoint) { return endpoint_has_record(root, endpoint); },
        env.rest_shift, env.log);
    auto read = apply_stream_read(call, [&](std::string_view bytes) -> std::expected<void, std::string> {
        feed.deliver(bytes);
        return {};
    });
    if (!read) return DispatchOutcome::failed(read.error());
    // Comes before the look at the refused batches and the count, since a batch handed over at the
    // end can still change both. A failed read returns above, without this step and without a
    // retry.
    feed.end();
    // Runs within this call, so the outcome may be held back for as long as the member wait lasts.
    if (!refused.empty()) registry_apply_once_member(*host, env.home, refused);
    return DispatchOutcome::served(fmt::format("registry feed: {} record(s)", feed.applied()));
}

// ---- Seal feed ---------------------------------------------------------------------

std::expected<net::xnode::SealBatchCount, std::string> seal_feed_apply(
    const std::filesystem::path& home, std::span<const net::sealmsg::SealWireRecord> records,
    std::string_view peer, const net::xnode::SubnetMemberContext& context) {
    // Seals and enrollments are both looked up under the same home, so the records are applied
    // against the enrollments of the node they are stored for.
    return net::xnode::seal_batch_apply(store::seals_path_in(home), store::enrollments_path_in(home), records, peer,
                                        context);
}

DispatchOutcome seal_feed(StreamCall& call, const ApplyFeedEnv& env) {
    const net::xnode::SubnetMemberContext context = net::xnode::subnet_member_context_load(env.home);
    net::wire::NdjsonDecoder<net::sealmsg::SealWireRecord> decoder;
    net::xnode::SealBatchCount total;
    auto read = apply_stream_read(call, [&](std::string_view bytes) -> std::expected<void, std::string> {
        auto records = net::wire::ndjson_decode_batch(decoder, bytes);
        if (records.empty()) return {};
        auto applied = seal_feed_apply(env.home, records, call.peer, context);
        // An error ends the feed at this batch, and the totals gathered so far are not reported.
        if (!applied) return std::unexpected(applied.error());
        // Dropped records are no error and are only counted: batches with 3 applied and 1 dropped,
        // then 2 applied and none dropped, end as "seal feed: 5 applied, 1 dropped".
        total.applied += applied->applied;
        total.dropped += applied->dropped;
        return {};
    });
    if (!read) return DispatchOutcome::failed(read.error());
    return DispatchOutcome::served(fmt::format("seal feed: {} applied, {} dropped", total.applied, total.dropped));
}

}  // namespace vyn::brain::dispatch
