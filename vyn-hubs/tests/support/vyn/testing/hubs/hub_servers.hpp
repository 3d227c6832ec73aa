// The drive and tunnel hubs served on scratch sockets for tests, with an
// in-memory stand-in for the network host's loopback streams: a pair's two
// ids carry bytes to each other, in order, and an end finished by its writer
// reads as finished once drained.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vyn/hubs/drivehub/drive_hub.hpp"
#include "vyn/hubs/tunnelhub/tunnel_hub.hpp"

namespace vyn::testing::hubs {

class LoopTunnelNet : public vyn::hubs::TunnelNet {
  public:
    std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> pair_open() override {
        std::lock_guard lock(mu_);
        next_ += 2;
        peer_[next_ - 1] = next_;
        peer_[next_] = next_ - 1;
        return std::pair{next_ - 1, next_};
    }
    void set_buffer_bound(std::uint64_t, std::size_t) override {}
    std::expected<void, std::string> send(std::uint64_t id, std::string_view bytes, bool finish) override {
        std::lock_guard lock(mu_);
        auto peer = peer_.find(id);
        if (peer == peer_.end()) return std::unexpected(std::string("unknown stream"));
        held_[peer->second] += bytes;
        if (finish) finished_[peer->second] = true;
        return {};
    }
    std::optional<std::pair<std::string, bool>> drain(std::uint64_t id, std::size_t max_bytes) override {
        std::lock_guard lock(mu_);
        if (!peer_.contains(id)) return std::nullopt;
        auto& held = held_[id];
        auto taken = held.substr(0, max_bytes);
        held.erase(0, taken.size());
        return std::pair{std::move(taken), held.empty() && finished_[id]};
    }

  private:
    std::mutex mu_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::uint64_t> peer_;
    std::map<std::uint64_t, std::string> held_;
    std::map<std::uint64_t, bool> finished_;
};

// Serves both hubs until it goes out of scope.
class HubServers {
  public:
    explicit HubServers(const std::filesystem::path& dir)
        : drive_socket((dir / "drive.sock").string()), tunnel_socket((dir / "tunnel.sock").string()) {
        auto d = wire::transport_listen(drive_socket);
        auto t = wire::transport_listen(tunnel_socket);
        if (!d || !t) return;
        drive_listener_.emplace(std::move(*d));
        tunnel_listener_.emplace(std::move(*t));
        drive_thread_ = std::thread([this] { vyn::hubs::drive_hub_accept_loop(*drive_listener_, drive, {}); });
        tunnel_thread_ = std::thread([this] {
            (void)vyn::hubs::tunnel_hub_accept_loop(*tunnel_listener_, tunnel, [net = net] { return net; });
        });
    }
    ~HubServers() {
        if (drive_listener_) drive_listener_->shutdown();
        if (tunnel_listener_) tunnel_listener_->shutdown();
        if (drive_thread_.joinable()) drive_thread_.join();
        if (tunnel_thread_.joinable()) tunnel_thread_.join();
    }
    HubServers(const HubServers&) = delete;
    HubServers& operator=(const HubServers&) = delete;

    std::string drive_socket;
    std::string tunnel_socket;
    std::shared_ptr<vyn::hubs::DriveHub> drive = vyn::hubs::drive_hub_new();
    std::shared_ptr<vyn::hubs::TunnelHub> tunnel = vyn::hubs::tunnel_hub_new();
    std::shared_ptr<LoopTunnelNet> net = std::make_shared<LoopTunnelNet>();

  private:
    std::optional<wire::Listener> drive_listener_;
    std::optional<wire::Listener> tunnel_listener_;
    std::thread drive_thread_;
    std::thread tunnel_thread_;
};

}  // namespace vyn::testing::hubs
