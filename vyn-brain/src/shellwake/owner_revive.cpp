#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/brain/shellwake/shell_wake.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain::shellwake {

namespace {

// A silent peer must not hold the waker's thread: every wait of the forward
// ends here at the latest.
constexpr std::chrono::milliseconds wake_forward_read_deadline{30'000};

struct WakeOrigin {
    std::uint64_t ms = 0;
    wire::OpStamp stamp() const { return wire::OpStamp{ms, wire::Minter::Wake}; }
};

// A retry's origin must differ from the one it replaces, even within one millisecond.
WakeOrigin wake_forward_origin(std::optional<WakeOrigin> after = std::nullopt) {
    const std::uint64_t now = wire::now_unix_ms();
    return WakeOrigin{after && now <= after->ms ? after->ms + 1 : now};
}

// One REST wake of `owner` on the dialed node, under `origin`.
std::expected<net::rest::RestReading, wire::IoError> wake_forward_request(wire::BrokerClient& client,
                                                                          const proto::Json& addr,
                                                                          std::string_view owner,
                                                                          std::string_view own_node,
                                                                          const WakeOrigin& origin) {
    // The origin names the request alone: the broker's journal keys every
    // applied op by it, so the dial must not take it too.
    const auto started = std::chrono::steady_clock::now();
    client.read_deadline = wake_forward_read_deadline;
    auto dialed = wire::broker_net_dial(client, addr);
    if (!dialed) return std::unexpected(dialed.error());
    // One budget for the dial and the wait for the reply: a peer whose node
    // answers the dial slowly and whose brain never answers the request
    // holds the waker no longer than the deadline.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    client.read_deadline = std::max(wake_forward_read_deadline - spent, std::chrono::milliseconds(1));
    const auto op_id = fmt::format("{}:wakefwd:{}", own_node, origin.ms);
    return net::xnode::rest_request(client, net::xnode::Peer::of(*dialed), origin.stamp(),
                                    net::rest::rest_request(std::string(owner), net::rest::RestEvent::Wake, op_id));
}

std::optional<OwnerRest> owner_rest(const ShellWakeEnv& env, const std::filesystem::path& owner_dir) {
    return env.rest_state ? env.rest_state(owner_dir) : std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> shell_owner_revive(const ShellWakeEnv& env, std::string_view owner,
                                                           std::string_view shell, std::string_view adapter_name,
                                                           const Shell& section) {
    auto owner_dir = store::endpoint_dir_in(env.endpoint_root, owner);
    bool hosted_here = false;
    if (owner_dir) {
        auto info = sys::entry_kind(*owner_dir / "info.json", true);
        hosted_here = info && *info == sys::EntryKind::File;
    }
    if (hosted_here) {
        std::string note;
        switch (owner_rest(env, *owner_dir).value_or(OwnerRest::Active)) {
            case OwnerRest::Suspended: {
                auto woken = env.rest_wake ? env.rest_wake(owner)
                                           : std::expected<void, std::string>(
                                                 std::unexpect, "no rest transition in this brain's environment");
                if (!woken) return std::unexpected(fmt::format("revive owner: {}", woken.error()));
                note += "revived owner; ";
                break;
            }
            case OwnerRest::Dormant:
                note += "owner dormant (left in place); ";
                break;
            case OwnerRest::Active:
                break;
        }
        auto shell_dir = store::shell_entry_path(env.endpoint_root, owner, shell);
        if (!shell_dir) return std::unexpected(shell_dir.error().text());
        if (env.shell_live_pid)
            if (auto pid = env.shell_live_pid(*shell_dir))
                return fmt::format("{}already relaunched pid={} (online at bind)", note, *pid);
        if (!env.shell_spawn) return std::unexpected(std::string("no shell host in this brain's environment"));
        ShellSpawnArgs spawn{env.endpoint_root, std::string(owner), std::string(shell), std::string(adapter_name),
                             env.adapter_dir ? env.adapter_dir(adapter_name) : std::nullopt, section};
        auto pid = env.shell_spawn(spawn);
        if (!pid) return std::unexpected(pid.error());
        return fmt::format("{}relaunched pid={} (online at bind)", note, *pid);
    }

    auto node = owner_remote_node(store::registry_dir_path_in(env.home),
                                  store::local_node_id_or_empty_at(store::node_key_path_in(env.home)), owner);
    if (!node)
        return std::unexpected(fmt::format(
            "WAKE_NO_REACHABLE_INSTANCE:{}: no instance of the owner on any reachable node — a "
            "fresh-spawn-to-wake rides the deferred instantiate-anywhere capability (the "
            "shell_wake_spawn_anywhere grant shape is its seam)",
            owner));
    auto forwarded = env.forward ? env.forward(owner, *node) : wake_forward(env, owner, *node);
    if (!forwarded) return std::unexpected(fmt::format("WAKE_FORWARD_FAIL:{}@{}: {}", owner, *node, forwarded.error()));
    return fmt::format("WAKE_FORWARDED:{}@{}: {}; this shell stays offline here (cross-node shell link lands at D8c)",
                       owner, *node, *forwarded);
}

std::optional<std::string> owner_remote_node(const std::filesystem::path& registry_dir, std::string_view own_node,
                                             std::string_view owner) {
    const auto registries = store::registry_file_read<net::registry::SubnetRegistry>(
        registry_dir, [](std::string_view text) -> std::optional<net::registry::SubnetRegistry> {
            auto parsed = net::registry::subnet_registry_from_text(text);
            if (!parsed) return std::nullopt;
            return std::move(*parsed);
        });
    std::optional<std::string> best;
    std::uint64_t best_ms = 0;
    for (const auto& [subnet, registry] : registries) {
        for (const auto& instance : net::registry::registry_instances_of(registry, owner)) {
            if (instance.node == own_node || instance.status == net::registry::Status::Offline) continue;
            const std::uint64_t active = instance.last_active_ms.value_or(0);
            if (!best || active > best_ms) {
                best = instance.node;
                best_ms = active;
            }
        }
    }
    return best;
}

std::expected<std::string, std::string> wake_forward(const ShellWakeEnv& env, std::string_view owner,
                                                     std::string_view node) {
    auto id = net::quic::node_to_endpoint_id(node);
    if (!id) return std::unexpected(fmt::format("no dialable address for {}", node));
    const auto addr = proto::endpoint_addr_to_json(*id);
    auto client =
        wire::broker_connect_with_reader(env.broker_socket, wire::now_unix_ms(), wake_forward_read_deadline, true);
    if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
    const auto own_node = store::local_node_id_or_empty_at(store::node_key_path_in(env.home));

    const auto first = wake_forward_origin();
    auto reading = wake_forward_request(*client, addr, owner, own_node, first);
    if (!reading && reading.error().text().find("no longer held") != std::string::npos) {
        reading = wake_forward_request(*client, addr, owner, own_node, wake_forward_origin(first));
        if (!reading && reading.error().text().find("no longer held") != std::string::npos)
            return std::unexpected(
                std::string("rest op: the connection to the target was reset during the request; try again"));
    }
    if (!reading) return std::unexpected(fmt::format("rest op: {}", reading.error().text()));
    using K = net::rest::RestReading::Kind;
    switch (reading->kind) {
        case K::Edge:
            return fmt::format("woke ({})", reading->text);
        case K::NoEdge:
            return std::string("already awake");
        case K::Unanswered:
            return std::unexpected(std::string("refused or dropped (no reply)"));
        case K::TimedOut:
            return std::unexpected(fmt::format("rest op: {}", reading->text));
        case K::Failed:
        case K::StreamFailed:
            return std::unexpected(reading->text);
    }
    return std::unexpected(reading->text);
}

}  // namespace vyn::brain::shellwake
