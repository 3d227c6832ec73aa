#include "vyn/daemon/brainproc/brain_entry.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <thread>

#include "vyn/brain/contextsync/sync_exchange.hpp"
#include "vyn/brain/dispatch/apply_feeds.hpp"
#include "vyn/brain/dispatch/dispatch_starter.hpp"
#include "vyn/brain/pumpsteps/pump_steps.hpp"
#include "vyn/brain/registryhost/registry_host_starter.hpp"
#include "vyn/daemon/brainproc/digest_wiring.hpp"
#include "vyn/daemon/brainproc/live_host_wiring.hpp"
#include "vyn/daemon/brainproc/release_propagate.hpp"
#include "vyn/daemon/brainproc/update_step.hpp"
#include "vyn/daemon/brainproc/shell_wake_wiring.hpp"
#include "vyn/daemon/brainproc/web_wiring.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/docs_url.hpp"
#include "vyn/daemon/lifecycle/activity_watch.hpp"
#include "vyn/daemon/lifecycle/notif_wiring.hpp"
#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/daemon/stderr_log.hpp"
#include "vyn/hubs/livehost/live_fork.hpp"
#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/pump/pump.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/net/xnode/rest_serve.hpp"
#include "vyn/net/xnode/serve_probe.hpp"
#include "vyn/net/xnode/shell_link.hpp"
#include "vyn/net/xnode/wan_receive.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/project/index_writer.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon {

namespace {

// The services of this build, in the order they start.
std::vector<brain::ServiceStarter> brain_services(const std::filesystem::path& home) {
    return {
        {"activity",
         [](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason) {
             std::thread([stop] {
                 sys::set_thread_name("activity-watch");
                 lifecycle::activity_watch(*stop);
             }).detach();
         }},
        shell_wake_starter(home),
        {"project-index",
         [](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason) {
             store::project_index_writer_start(std::move(stop));
         }},
        digest_hub_starter(home),
        live_host_starter(home),
    };
}

// What the registry host reaches in the daemon.
brain::registryhost::RegistryHostHooks registry_host_hooks(const std::filesystem::path& home) {
    brain::registryhost::RegistryHostHooks hooks;
    hooks.resources_blurb = [home] {
        return daemon_config_read(daemon_config_path_in(home)).resources_blurb;
    };
    hooks.engine_room_discoverable = [] { return policy::engineroom::engine_room_advertisable(); };
    return hooks;
}

// The hand-off table of inbound streams. A kind without a receiver here is
// answered as not served.
std::shared_ptr<const brain::dispatch::DispatchHandlers> dispatch_handlers(
    const std::filesystem::path& home, const std::shared_ptr<brain::registryhost::RegistryHostSlot>& slot) {
    auto handlers = std::make_shared<brain::dispatch::DispatchHandlers>();
    net::xnode::WanReceiveEnv wan;
    wan.home = home;
    wan.endpoint_root = store::endpoint_root_dir_in(home);
    wan.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    wan.seed_socket = daemon_socket_name_in(home, DaemonSocket::Seed);
    wan.serve_for = serve_for_request_for_home(home);
    // The nodes the hosted registry lists the endpoint on; none before the host opens.
    wan.registry_nodes_of = [slot](std::string_view endpoint) {
        std::vector<std::string> nodes;
        if (auto host = slot->get())
            for (const auto& instance : brain::registryhost::registry_instances_everywhere(*host, endpoint))
                nodes.push_back(instance.node);
        return nodes;
    };
    handlers->wan_receive = [wan](const net::wire::WanMessage& message, std::string_view peer,
                                  const std::filesystem::path&,
                                  const brain::dispatch::DispatchHandlers::WanAnswer& answer) {
        std::string parked;
        auto reply = [&parked](net::xnode::WanLanding landing) {
            net::wire::WanReply out{std::string(net::xnode::wan_outcome_word(landing))};
            if (landing == net::xnode::WanLanding::Parked) out.parked = parked;
            return out;
        };
        return reply(net::xnode::wan_receive(
            message, peer, wan, [&](net::xnode::WanLanding landing) { if (answer) answer(reply(landing)); },
            &parked));
    };
    // A peer's wake or suspend of one of our endpoints: the endpoint's own
    // rest transition, with its notifications surfaced on a wake.
    handlers->served[brain::dispatch::StreamKind::Rest] = [home](brain::dispatch::StreamCall& call) {
        const auto hooks = lifecycle::rest_hooks_with_notifications({});
        net::xnode::RestTransition transition = [home, hooks](std::string_view endpoint, net::rest::RestEvent event)
            -> std::expected<std::optional<net::xnode::RestShift>, std::string> {
            const auto lifecycle_event = event == net::rest::RestEvent::Wake ? lifecycle::RestEvent::wake()
                                                                             : lifecycle::RestEvent::suspend();
            auto shift = lifecycle::endpoint_rest_transition_in(home, endpoint, lifecycle_event, std::nullopt,
                                                                std::nullopt, hooks, wire::now_unix_ms());
            if (!shift) return std::unexpected(shift.error());
            if (!*shift) return std::optional<net::xnode::RestShift>();
            auto state = [](lifecycle::RestState s) {
                switch (s) {
                    case lifecycle::RestState::Active: return net::rest::RestState::Active;
                    case lifecycle::RestState::Dormant: return net::rest::RestState::Dormant;
                    case lifecycle::RestState::Suspended: return net::rest::RestState::Suspended;
                }
                return net::rest::RestState::Active;
            };
            return std::optional(net::xnode::RestShift{state((*shift)->from), state((*shift)->to)});
        };
        auto served = net::xnode::rest_serve(call.client, call.stream_id, call.peer, transition);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(net::xnode::rest_edge_outcome_debug(*served));
    };
    // A peer's pull of one of our endpoints' digests, answered from this
    // node's digest hub.
    handlers->served[brain::dispatch::StreamKind::DigestPull] = [home](brain::dispatch::StreamCall& call) {
        auto served = net::xnode::digest_link_serve(call.client, call.stream_id, call.peer,
                                                    digest_link_answer_for_home(home));
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(net::xnode::digest_serve_outcome_debug(*served));
    };
    // A peer's relink, command or drive of one of our endpoints' shells.
    handlers->served[brain::dispatch::StreamKind::ShellLink] = [home](brain::dispatch::StreamCall& call) {
        const auto env = link_env_in(home);
        const auto root = call.paths.endpoint_root;
        net::xnode::LinkDispatch dispatch = [&env, &root](const net::shelllink::ShellLinkRequest& request) {
            return hubs::link_action_dispatch(root, request, env);
        };
        auto served = net::xnode::shell_link_serve(call.client, call.stream_id, call.peer, dispatch);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(net::xnode::link_serve_outcome_debug(*served));
    };
    // A peer's fork of one of our endpoints, once the feed admitted it for
    // FORK: the same-node fork, made here by the brain.
    handlers->fork_endpoint = [](std::string_view source, std::string_view new_id, std::string_view subnet,
                                 std::uint64_t now_s) {
        using Done = brain::dispatch::ForkDone;
        const auto result = hubs::livehost::livehost_fork(source, new_id, subnet, now_s);
        auto kind = Done::Kind::Failed;
        switch (result.kind) {
            case net::wire::ForkOutcome::Forked: kind = Done::Kind::Forked; break;
            case net::wire::ForkOutcome::NoSource: kind = Done::Kind::NoSource; break;
            case net::wire::ForkOutcome::Taken: kind = Done::Kind::Taken; break;
            case net::wire::ForkOutcome::NoSubnet: kind = Done::Kind::NoSubnet; break;
            case net::wire::ForkOutcome::BadRequest: kind = Done::Kind::BadRequest; break;
            case net::wire::ForkOutcome::Failed: kind = Done::Kind::Failed; break;
        }
        return Done{kind, result.reason};
    };
    handlers->answer_intake = [](const net::wire::AnswerRecord& record, std::string_view peer) {
        return net::notif::knock_answer_apply(record, peer);
    };
    auto apply = std::make_shared<brain::dispatch::ApplyFeedEnv>();
    apply->home = home;
    apply->registry_host = [slot] { return slot->get(); };
    apply->rest_shift = [](std::string_view endpoint) -> std::expected<void, std::string> {
        auto shifted = lifecycle::rest_transition_request(endpoint, lifecycle::RestEvent::shift(), std::nullopt);
        if (!shifted) return std::unexpected(shifted.error());
        return {};
    };
    using brain::dispatch::StreamCall;
    using brain::dispatch::StreamKind;
    handlers->served[StreamKind::Notif] = [apply](StreamCall& call) { return brain::dispatch::notif_feed(call, *apply); };
    handlers->served[StreamKind::Registry] = [apply](StreamCall& call) {
        return brain::dispatch::registry_feed(call, *apply);
    };
    handlers->served[StreamKind::Seal] = [apply](StreamCall& call) { return brain::dispatch::seal_feed(call, *apply); };
    handlers->served[StreamKind::ServeProbe] = [home](StreamCall& call) {
        auto served = net::xnode::serve_probe_serve(call.client, call.stream_id, home);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(net::xnode::serve_probe_outcome_debug(*served));
    };
    // A peer's fetch of our web view, or its serve-for of one of our paths.
    handlers->served[StreamKind::Web] = web_stream_handler(home);
    // A peer's pull of context branches, answered from the home's tracked
    // context store with what that peer may see.
    handlers->served[StreamKind::Sync] = [home](StreamCall& call) {
        auto store = store::context_store_open(store::tracked_dir_in(home));
        if (!store) return brain::dispatch::DispatchOutcome::failed("context store: " + store.error().text());
        const auto view = brain::dispatch::sync_visibility_view(home);
        auto served = brain::contextsync::sync_serve(call.client, call.stream_id, call.peer, *store, view,
                                                     call.paths.scratch_net);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(brain::contextsync::sync_serve_outcome_debug(*served));
    };
    // A peer's ask for a newer release, or for the state of our release cache:
    // answered from the cache to the live members of our roster only.
    handlers->served[StreamKind::Update] = [home](StreamCall& call) {
        const auto roster = store::roster_store_load_at(store::identity_dir_in(home) / "roster.json");
        const auto channel =
            update::release_keys_load_or_pinned(store::release_keys_path_in(home), 0, wire::now_unix_ms()).channel;
        auto served = propagate_serve(call.client, call.stream_id, call.peer, call.paths.releases, roster, channel);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(propagate_serve_outcome_debug(*served));
    };
    // A peer's rc on one of our sessions; a live controller wakes its endpoint
    // and leaves it dormant when it goes.
    handlers->served[StreamKind::Attach] = [home](StreamCall& call) {
        net::xnode::AttachServeEnv env;
        env.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
        env.rest_event = [](std::string_view endpoint, net::xnode::AttachRestEvent event) {
            const auto rest = event == net::xnode::AttachRestEvent::Wake ? lifecycle::RestEvent::wake()
                                                                         : lifecycle::RestEvent::detach();
            (void)lifecycle::rest_transition_request(endpoint, rest, std::nullopt);
        };
        auto served = net::xnode::attach_stream_serve(call.client, env, call.stream_id, call.peer, call.floor_seq,
                                                      call.opener);
        if (!served) return brain::dispatch::DispatchOutcome::failed(served.error().text());
        return brain::dispatch::DispatchOutcome::served(*served);
    };
    return handlers;
}

// What the peer pump reaches of the registry host: its admit stamp, node
// presence and the node's epoch counter. Without a host (no node id) the pump
// sees no admit, no presence and heals the counter on its own.
net::pump::PumpNodeState pump_node_state(const std::filesystem::path& home, std::string node_id,
                                         const std::shared_ptr<brain::registryhost::RegistryHostSlot>& slot) {
    net::pump::PumpNodeState node;
    node.node_id = std::move(node_id);
    auto host = slot->get();
    if (host) {
        node.label = host->node_label.value_or("");
        node.machine_id = host->machine_id.value_or("");
    }
    node.last_registry_admit_ms = [slot] {
        auto h = slot->get();
        return h ? brain::registryhost::registry_last_admit_ms(*h).value_or(0) : std::uint64_t{0};
    };
    node.node_liveness = [slot] {
        auto h = slot->get();
        return h ? brain::registryhost::registry_host_node_liveness(*h) : net::registry::NodeLiveness{};
    };
    auto own_counter = std::make_shared<std::pair<std::mutex, store::EpochCounter>>();
    own_counter->second = store::epoch_open_at(store::epoch_path_in(home));
    node.lease_heal = [slot, own_counter, id = node.node_id](const store::RosterStore& roster) {
        if (auto h = slot->get())
            return brain::registryhost::epoch_lock_apply(
                *h, [&](store::EpochCounter& counter) { return net::roster_self_lease_heal(roster, id, counter); });
        std::lock_guard lock(own_counter->first);
        return net::roster_self_lease_heal(roster, id, own_counter->second);
    };
    node.lease_renew = [slot, own_counter, id = node.node_id](const store::RosterStore& roster) {
        if (auto h = slot->get())
            return brain::registryhost::epoch_lock_apply(
                *h, [&](store::EpochCounter& counter) { return net::roster_self_lease_renew(roster, id, counter); });
        std::lock_guard lock(own_counter->first);
        return net::roster_self_lease_renew(roster, id, own_counter->second);
    };
    return node;
}

// The file allows any unsigned count; a period past what the pump's clock can
// add is as good as never.
std::chrono::milliseconds pump_period(Millis period) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(period.count(), most)));
}

// The update step of this home: the notice is numbered under the registry
// host's epoch lock, or under a lock of its own before the host is up.
UpdateStep update_step_for(const std::filesystem::path& home, const net::pump::PumpPaths& paths,
                           const net::pump::PumpPeriods& periods, std::string node_id,
                           const std::shared_ptr<brain::registryhost::RegistryHostSlot>& slot) {
    UpdateStep step;
    step.releases_dir = paths.releases;
    step.keys_path = paths.release_keys_json;
    step.scratch_dir = paths.scratch;
    step.endpoint_root = paths.endpoint_root;
    step.visibility_path = paths.visibility_json;
    step.notifs_path = paths.notifs_db;
    step.period = periods.update;
    step.auto_update = periods.full_auto_update;
    step.node_id = std::move(node_id);
    step.running_version = std::string(proto::product_version);
    step.docs_url = [] { return docs_url_from_daemon(); };
    auto own_counter = std::make_shared<std::pair<std::mutex, store::EpochCounter>>();
    own_counter->second = store::epoch_open_at(store::epoch_path_in(home));
    step.with_epoch = [slot, own_counter](const std::function<void(store::EpochCounter&)>& post) {
        if (auto host = slot->get()) {
            brain::registryhost::epoch_lock_apply(*host, [&](store::EpochCounter& counter) { post(counter); });
            return;
        }
        std::lock_guard lock(own_counter->first);
        post(own_counter->second);
    };
    step.log = net::pump::pump_stderr_log();
    return step;
}

brain::NetConsumerStarter peer_pump_starter(const std::filesystem::path& home,
                                            std::shared_ptr<brain::registryhost::RegistryHostSlot> slot) {
    brain::NetConsumerStarter starter;
    starter.name = "peer-pump";
    starter.peer_pump = true;
    starter.start = [home, slot](const brain::NetConsumerArgs& args) {
        if (args.node_id.empty()) return;  // no node to pump for
        const DaemonConfig config = daemon_config_read(daemon_config_path_in(home));
        net::pump::PumpRunArgs run;
        run.broker_socket = args.broker_socket;
        run.node = pump_node_state(home, args.node_id, slot);
        run.paths = net::pump::pump_paths_in(home);
        run.periods.registry = pump_period(config.registry_pump_period);
        run.periods.notif = pump_period(config.notif_pump_period);
        run.periods.sync = pump_period(config.sync_pull_period);
        run.periods.update = pump_period(config.update_check_period);
        run.periods.registry_evict_after = pump_period(config.registry_evict_after);
        run.periods.full_auto_update = config.full_auto_update;
        run.discovery = net::pump::discovery_by_node_id();
        run.build_steps = [home, slot, node = args.node_id](const net::pump::PumpPaths& paths,
                                                            const net::pump::PumpPeriods& periods) {
            auto steps = brain::pumpsteps::brain_pump_steps(home, paths, periods, slot);
            steps.at(4) = update_pump_step(update_step_for(home, paths, periods, node, slot));
            return steps;
        };
        run.clock = net::pump::pump_system_clock();
        run.log = net::pump::pump_stderr_log();
        std::thread([run = std::move(run), stop = args.stop] {
            sys::set_thread_name("peer-pump");
            net::pump::pump_thread_main(run, stop);
        }).detach();
    };
    return starter;
}

// The net consumers of this build, in the order they start: the registry host
// first, so that the consumers after it find it in `registry_host`, then the
// dispatcher and the peer pump.
std::vector<brain::NetConsumerStarter> brain_net_consumers(
    const std::filesystem::path& home,
    const std::shared_ptr<brain::registryhost::RegistryHostSlot>& registry_host) {
    return {
        brain::registryhost::registry_host_starter(
            home, [home] { return registry_host_hooks(home); }, registry_host),
        brain::dispatch::dispatch_starter(home, dispatch_handlers(home, registry_host)),
        peer_pump_starter(home, registry_host),
    };
}

}  // namespace

brain::BrainEnv brain_env_for_home(const std::filesystem::path& home) {
    brain::BrainEnv env;
    env.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    env.ready_path = brain_ready_path_in(home);
    env.services = brain_services(home);
    env.net_consumers = brain_net_consumers(home, std::make_shared<brain::registryhost::RegistryHostSlot>());
    env.peer_pump_on = [home] { return daemon_config_read(daemon_config_path_in(home)).peer_pump; };
    return env;
}

int node_brain_entry(std::uint64_t generation, std::string_view reason_text) {
    runtime::scrub_session_env();
    // Kept on the live log while other processes rotate it, as the daemon's is.
    std::optional<StderrLogFollower> follower;
    if (auto live = stderr_log_persist(kStderrLogRoleBrain, generation))
        if (auto started = StderrLogFollower::start(*live)) follower.emplace(std::move(*started));
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("BRAIN_EXIT: {}", home.error().text()));
        return 1;
    }
    const auto error =
        brain::brain_main(brain_env_for_home(*home), generation, brain::start_reason_parse(reason_text));
    (void)proto::emit_line(fmt::format("BRAIN_EXIT: {}", error));
    return 1;
}

}  // namespace vyn::daemon
