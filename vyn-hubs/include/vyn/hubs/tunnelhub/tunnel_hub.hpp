// The daemon's tunnel hub: the registry of byte tunnels between an owner and
// its hosted shells, and the gateway to their streams. A tunnel is a stream
// pair the network host opens on the node's loopback row; the hub keeps, per
// owner and shell id, the token it was ensured under and the two stream ids,
// and hands an end's id only to a caller presenting the same token. It serves
// the tunnel socket; the bytes travel raw on the streams, never looked at.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/hubs/drivehub/drive_hub.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs {

// What the hub needs of the network host. The daemon adapts its host; tests
// give a real host or a stand-in.
class TunnelNet {
  public:
    virtual ~TunnelNet() = default;
    // A fresh loopback stream pair: (opening end, peer end), or the host's error.
    virtual std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> pair_open() = 0;
    virtual void set_buffer_bound(std::uint64_t stream_id, std::size_t chunks) = 0;
    virtual std::expected<void, std::string> send(std::uint64_t stream_id, std::string_view bytes, bool finish) = 0;
    // At most `max_bytes` of what the stream holds, and whether it has ended
    // with nothing left; none for a stream the host does not know.
    virtual std::optional<std::pair<std::string, bool>> drain(std::uint64_t stream_id, std::size_t max_bytes) = 0;
};
// The broker's network host right now, or null while there is none.
using TunnelNetSource = std::function<std::shared_ptr<TunnelNet>()>;

// The receive buffer bound of each tunnel stream, in chunks.
inline constexpr std::size_t tunnel_buffer_chunks = 256;

struct TunnelEntry {
    std::string token;
    std::uint64_t owner_stream = 0;
    std::uint64_t shell_stream = 0;
};

struct TunnelHub {
    std::mutex mu;
    std::map<std::string, TunnelEntry, std::less<>> entries;
    std::atomic<std::size_t> connections{0};
};

std::shared_ptr<TunnelHub> tunnel_hub_new();
std::string tunnel_key(std::string_view owner, std::string_view shell_id);
// False when the hub is full and the key is new (nothing registered).
bool tunnel_register(TunnelHub& hub, std::string_view owner, std::string_view shell_id, std::string_view token,
                     std::uint64_t owner_stream, std::uint64_t shell_stream);
std::optional<std::uint64_t> tunnel_lookup(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                           std::string_view token, TunnelEnd end);
void tunnel_forget(TunnelHub& hub, std::string_view owner, std::string_view shell_id);

void tunnel_conn_serve(const wire::Stream& conn, TunnelHub& hub, const TunnelNetSource& net);
// Accepts until accepting fails; at most `proto::limits::hub_connections` served at once.
std::expected<void, std::string> tunnel_hub_accept_loop(wire::Listener& listener, std::shared_ptr<TunnelHub> hub,
                                                        TunnelNetSource net);
// Listens on the socket name and serves; returns only with an error.
std::expected<void, std::string> tunnel_hub_serve(std::string_view socket, std::shared_ptr<TunnelHub> hub,
                                                  TunnelNetSource net);

}  // namespace vyn::hubs
