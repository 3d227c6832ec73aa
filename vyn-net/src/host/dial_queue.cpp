// The background dials: those the daemon's start, a move, a revocation's
// push, the peer pump and the status view ask for, none of which waits for
// the outcome. They queue by peer, and a peer is dialled by one at a time: a
// peer asked for again while it waits is dialled once, at the newest address,
// and one asked for while it is being dialled is dialled once more after.
// A few threads run them, each taking the next queued peer as its dial ends
// and ending when none is left, so that asking often (a status view polled
// every second with members offline) leaves no thread behind. They dial
// beside the permits a broker request's dial takes: a send never waits
// behind them.

#include "net_host_impl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net::host {

namespace {

// One background dial to `node_hex`, on the calling worker's thread.
void background_dial_run(const std::shared_ptr<NetHostImpl>& impl, const std::string& node_hex,
                         NetHostImpl::QueuedDial job) {
    NetHost host(impl);
    const auto ms = host.quic_op_bound_ms();
    auto remote = proto::endpoint_addr_to_json(job.target);
    // Out from here on: a send's dial to the peer joins this one rather than
    // racing it, and a queued one is no dial out to wait for.
    auto out = impl->dial_out_begin(node_hex);
    struct Ended {
        NetHostImpl& impl;
        const std::string& node_hex;
        const std::shared_ptr<NetHostImpl::DialOut>& out;
        std::optional<Registered> got;
        ~Ended() { impl.dial_out_end(node_hex, out, std::move(got)); }
    } ended{*impl, node_hex, out, std::nullopt};
    for (auto& first : job.firsts)
        if (first) first();
    struct Counted {
        NetHostImpl& impl;
        explicit Counted(NetHostImpl& i) : impl(i) { impl.active_dials.fetch_add(1); }
        ~Counted() { impl.active_dials.fetch_sub(1); }
    } counted(*impl);
    if (job.stored_relays && impl->peer_addr_sources)
        for (const auto& known : impl->peer_addr_sources(job.target.id))
            if (known.id == job.target.id)
                for (const auto& r : known.relays)
                    if (std::ranges::find(job.target.relays, r) == job.target.relays.end())
                        job.target.relays.push_back(r);
    auto phase = proof_phase_new();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto dialed = host.quic_connect(std::move(job.target), phase, deadline,
                                   job.stored_relays ? DialPaths::relays_too : DialPaths::usual);
    if (dialed) {
        ended.got = *dialed;
        failed_addr_forget(remote);
        return;
    }
    const auto error = std::chrono::steady_clock::now() >= deadline
                           ? fmt::format("submit-dial exceeded the {} bound (peer unresponsive)", bound_text(ms))
                           : dialed.error();
    bool offline = false;
    {
        // Held until the peer connects (register_conn), whoever dials.
        std::lock_guard lock(impl->shared->conns_mu);
        offline = std::ranges::none_of(
            impl->shared->conns, [&](const auto& row) { return row.second.conn && row.second.node == node_hex; });
        if (offline) impl->shared->unanswered.insert(node_hex);
    }
    // Kept where the commands read the registry: a peer killed (no goodbye)
    // shows its rows Offline and a name it shares with a live node goes to
    // that one, until it connects again.
    if (offline) impl->shared->note_offline(node_hex, true);
    failed_addr_record(node_hex, remote);
    impl->shared->presence.publish_dial_failed(node_hex, phase.get(), error, remote);
}

// Takes the oldest queued peer no dial is running for, until none is left.
void background_dial_worker(const std::shared_ptr<NetHostImpl>& impl) {
    sys::set_thread_name("dial-submit");
    for (;;) {
        std::string node;
        std::optional<NetHostImpl::QueuedDial> job;
        {
            std::lock_guard lock(impl->dial_queue_mu);
            auto next = std::ranges::find_if(impl->dial_order,
                                             [&](const std::string& n) { return !impl->dial_running.contains(n); });
            if (next == impl->dial_order.end()) {
                --impl->dial_workers;
                return;
            }
            node = std::move(*next);
            impl->dial_order.erase(next);
            auto queued = impl->dial_queued.find(node);
            job.emplace(std::move(queued->second));
            impl->dial_queued.erase(queued);
            impl->dial_running.insert(node);
        }
        background_dial_run(impl, node, std::move(*job));
        std::lock_guard lock(impl->dial_queue_mu);
        impl->dial_running.erase(node);
    }
}

}  // namespace

void NetHost::dial_submit(quic::EndpointAddr target, std::string node_hex, std::function<void()> first) {
    dial_queue(std::move(target), std::move(node_hex), std::move(first), false);
}

void NetHost::dial_submit_moved(quic::EndpointAddr target, std::string node_hex, std::function<void()> first) {
    dial_queue(std::move(target), std::move(node_hex), std::move(first), true);
}

void NetHost::dial_queue(quic::EndpointAddr target, std::string node_hex, std::function<void()> first,
                         bool stored_relays) {
    auto remote = proto::endpoint_addr_to_json(target);
    bool spawn = false;
    {
        std::lock_guard lock(impl_->dial_queue_mu);
        if (auto queued = impl_->dial_queued.find(node_hex); queued != impl_->dial_queued.end()) {
            queued->second.target = std::move(target);
            queued->second.stored_relays = queued->second.stored_relays || stored_relays;
            if (first) queued->second.firsts.push_back(std::move(first));
            return;
        }
        if (impl_->dial_queued.size() < proto::limits::background_dials_queued) {
            NetHostImpl::QueuedDial job{std::move(target), {}, stored_relays};
            if (first) job.firsts.push_back(std::move(first));
            impl_->dial_queued.emplace(node_hex, std::move(job));
            impl_->dial_order.push_back(node_hex);
            // A peer being dialled waits for that dial's thread to take it.
            if (impl_->dial_workers < background_dial_workers && !impl_->dial_running.contains(node_hex)) {
                ++impl_->dial_workers;
                spawn = true;
            }
        } else {
            // Not kept: what asked is told, as of a dial that failed.
            std::string text = fmt::format("{} peers already wait for a background dial; this one was not made",
                                           proto::limits::background_dials_queued);
            if (first) try {
                    std::thread(std::move(first)).detach();
                } catch (const std::system_error&) {
                }
            impl_->shared->presence.publish_dial_failed(node_hex, "quic-connect", text, remote);
            return;
        }
    }
    if (!spawn) return;
    try {
        std::thread([impl = impl_] { background_dial_worker(impl); }).detach();
    } catch (const std::system_error& e) {
        std::vector<std::function<void()>> firsts;
        {
            std::lock_guard lock(impl_->dial_queue_mu);
            --impl_->dial_workers;
            // Another worker may take it yet; without one, it fails here.
            if (impl_->dial_workers > 0) return;
            if (auto queued = impl_->dial_queued.find(node_hex); queued != impl_->dial_queued.end()) {
                firsts = std::move(queued->second.firsts);
                impl_->dial_queued.erase(queued);
                std::erase(impl_->dial_order, node_hex);
            }
        }
        for (auto& f : firsts)
            if (f) f();
        failed_addr_record(node_hex, remote);
        impl_->shared->presence.publish_dial_failed(node_hex, "quic-connect",
                                                    fmt::format("cannot start the dial: {}", e.what()), remote);
    }
}

void NetHost::dial_submit_joining(quic::EndpointAddr target, std::string node_hex) {
    std::shared_ptr<NetHostImpl::DialOut> out;
    {
        std::lock_guard lock(impl_->dials_out_mu);
        if (auto it = impl_->dials_out.find(node_hex); it != impl_->dials_out.end()) out = it->second;
    }
    auto reuse = [impl = impl_, node_hex]() -> bool {
        NetHost host(impl);
        auto live = host.live_conn(node_hex);
        if (!live || impl->shared->close_if_refused(live->conn_id, live->node_hex)) return false;
        impl->shared->presence.publish_connected(live->conn_id, live->node_hex,
                                                 host.conn_remote_addr(live->conn_id).value_or(nullptr));
        return true;
    };
    if (out) {
        // Taken up by the dial out as it ends: what it made is published
        // again, or the peer is dialled afresh. A later join replaces this
        // one, so a peer asked for often holds one step, not one each.
        std::lock_guard lock(out->mu);
        if (!out->done) {
            out->then = [impl = impl_, target = std::move(target), node_hex, reuse]() mutable {
                if (!reuse()) NetHost(impl).dial_submit(std::move(target), node_hex);
            };
            return;
        }
    }
    if (reuse()) return;
    dial_submit(std::move(target), std::move(node_hex));
}

}  // namespace vyn::net::host
