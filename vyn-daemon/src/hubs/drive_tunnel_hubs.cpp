#include "vyn/daemon/hubs/drive_tunnel_hubs.hpp"

#include <system_error>
#include <thread>

#include "vyn/broker/broker_state.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/nethost/net_bind.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

namespace {

class DaemonTunnelNet final : public hubs::TunnelNet {
  public:
    explicit DaemonTunnelNet(std::shared_ptr<broker::NetHost> held, net::host::NetHost& host)
        : held_(std::move(held)), host_(host) {}
    std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> pair_open() override {
        auto pair = host_.tunnel_pair();
        if (!pair) return std::unexpected(pair.error());
        return std::pair{pair->outbound, pair->inbound};
    }
    void set_buffer_bound(std::uint64_t id, std::size_t chunks) override { host_.stream_set_bound(id, chunks); }
    std::expected<void, std::string> send(std::uint64_t id, std::string_view bytes, bool finish) override {
        return host_.stream_send(id, bytes, finish);
    }
    std::optional<std::pair<std::string, bool>> drain(std::uint64_t id, std::size_t max_bytes) override {
        return host_.stream_drain(id, max_bytes);
    }

  private:
    std::shared_ptr<broker::NetHost> held_;  // keeps the host alive while it is used
    net::host::NetHost& host_;
};

void hub_thread_start(const char* name, std::function<void()> body) {
    try {
        std::thread([name, body = std::move(body)] {
            sys::set_thread_name(name);
            body();
        }).detach();
    } catch (const std::system_error&) {
        // The daemon runs on without the hub; its clients fail to connect.
    }
}

}  // namespace

hubs::TunnelNetSource tunnel_net_of(std::shared_ptr<broker::BrokerState> broker) {
    return [broker]() -> std::shared_ptr<hubs::TunnelNet> {
        if (!broker) return nullptr;
        auto host = broker->hosts.net_host.get();
        auto* bound = dynamic_cast<nethost::BrokerNetHost*>(host.get());
        if (!bound) return nullptr;
        return std::make_shared<DaemonTunnelNet>(host, bound->host());
    };
}

void drive_tunnel_hubs_start(const DaemonHubArgs& args, hubs::DriveHubRoutes routes) {
    auto drive = hubs::drive_hub_new();
    hub_thread_start("drive-hub", [socket = daemon_socket_name_in(args.home, DaemonSocket::Drive), drive,
                                   routes = std::move(routes)] { hubs::drive_hub_serve(socket, drive, routes); });
    if (!args.broker) return;
    auto tunnel = hubs::tunnel_hub_new();
    hub_thread_start("tunnel-hub", [socket = daemon_socket_name_in(args.home, DaemonSocket::Tunnel), tunnel,
                                    net = tunnel_net_of(args.broker)] {
        (void)hubs::tunnel_hub_serve(socket, tunnel, net);
    });
}

}  // namespace vyn::daemon
