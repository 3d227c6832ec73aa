#pragma once
// Which local sockets an endpoint binds: the bind modes, the address
// families the family gate leaves (two environment switches, else a TCP
// reachability probe per family) and the settings the bind reads. Plain
// values and functions; bind.hpp runs the gate and the bind on Asio.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/quic/error.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace vyn::net::quic {

// Which local sockets an endpoint binds. It travels as two 16-bit words, a
// kind and a port; the port counts only for Port.
struct BindMode {
    enum class Kind : std::uint16_t {
        Any = 0,       // the unspecified addresses, ports chosen by the system, after the family gate
        Loopback = 1,  // 127.0.0.1 and ::1, ports chosen by the system
        Port = 2,      // the unspecified addresses on `port`
    } kind = Kind::Any;
    std::uint16_t port = 0;

    static BindMode any() { return {Kind::Any, 0}; }
    static BindMode loopback() { return {Kind::Loopback, 0}; }
    static BindMode on_port(std::uint16_t p) { return {Kind::Port, p}; }
    bool operator==(const BindMode&) const = default;
};
// None for a kind word past 2.
std::optional<BindMode> bind_mode_from_words(std::uint16_t kind, std::uint16_t port);

// The bind mode of a further endpoint of the process (a pairing meet
// endpoint) beside one bound with `main`: the same families and loopback
// choice, but never the main endpoint's fixed port, which it holds already.
BindMode extra_endpoint_bind_mode(BindMode main);

enum class FamilyChoice { Both, V4Only, V6Only };

// The gate's decision from reachability and the two switches: a switch
// settles it alone, and both switches leave no family to bind.
std::expected<FamilyChoice, NetEndpointError> family_choice(bool v4_reachable, bool v6_reachable,
                                                            bool v4_disabled, bool v6_disabled);

// The line the gate's outcome writes on standard error; none for Both.
// "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)", ...
std::optional<std::string_view> family_gate_line(FamilyChoice choice);

// The local sockets of a bind mode under a family choice (which only Any
// follows): Any binds 0.0.0.0 and [::] as the family allows, Loopback
// 127.0.0.1 then [::1], Port 0.0.0.0 then [::] on its port.
std::vector<sys::SocketAddr> bind_sockets(BindMode mode, FamilyChoice family);

// How long a reachability probe's TCP connect may take.
inline constexpr std::chrono::milliseconds reachability_probe_time{1'500};

// Settings of the bind that ship empty, so a default bind reaches nothing
// beyond this machine until a user sets them.
struct NetSettings {
    // "ip:port" of a TCP service per family for the family gate's probes. An
    // empty target does not parse, so its family counts unreachable.
    std::string probe_v4, probe_v6;
    // The relays RelayChoice::Default stands for.
    RelayMap default_relays;
    // A directory of address records that discovery reads and publishes to.
    std::optional<std::filesystem::path> discovery_dir;
    // "host:port" of the wide-area lookup table's bootstrap nodes (daemon.json
    // "lookup_bootstrap"); none: no lookup beyond the local network.
    std::vector<std::string> lookup_bootstrap;
    // Where the lookup's table node keeps what it sent the bootstrap nodes
    // lately (discovery::DhtSettings::spent_file); none: not kept.
    std::filesystem::path lookup_spent_file;
};
// From VYN_NET_PROBE_V4, VYN_NET_PROBE_V6 and VYN_NET_DISCOVERY_DIR (an
// empty value counts as unset); no default relays.
NetSettings net_settings_from_env();

}  // namespace vyn::net::quic
