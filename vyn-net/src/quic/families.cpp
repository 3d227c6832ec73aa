#include "vyn/net/quic/families.hpp"

#include "vyn/proto/tunables.hpp"

namespace vyn::net::quic {

std::optional<BindMode> bind_mode_from_words(std::uint16_t kind, std::uint16_t port) {
    switch (kind) {
        case 0:
            return BindMode::any();
        case 1:
            return BindMode::loopback();
        case 2:
            return BindMode::on_port(port);
        default:
            return std::nullopt;
    }
}

BindMode extra_endpoint_bind_mode(BindMode main) {
    if (main.kind == BindMode::Kind::Port) return BindMode::on_port(0);
    return main;
}

std::expected<FamilyChoice, NetEndpointError> family_choice(bool v4_reachable, bool v6_reachable,
                                                            bool v4_disabled, bool v6_disabled) {
    if (v4_disabled && v6_disabled)
        return std::unexpected(NetEndpointError{NetEndpointError::Kind::Bind,
                                                "both IPv4 and IPv6 force-disabled (VYN_DISABLE_IPV4 + "
                                                "VYN_DISABLE_IPV6) — no family left to bind"});
    if (v4_disabled) return FamilyChoice::V6Only;
    if (v6_disabled) return FamilyChoice::V4Only;
    if (v4_reachable && !v6_reachable) return FamilyChoice::V4Only;
    if (v6_reachable && !v4_reachable) return FamilyChoice::V6Only;
    // Both reachable, or neither: a probe that failed proves little, so both are bound.
    return FamilyChoice::Both;
}

std::optional<std::string_view> family_gate_line(FamilyChoice choice) {
    switch (choice) {
        case FamilyChoice::V4Only:
            return "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)";
        case FamilyChoice::V6Only:
            return "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)";
        case FamilyChoice::Both:
            break;
    }
    return std::nullopt;
}

std::vector<sys::SocketAddr> bind_sockets(BindMode mode, FamilyChoice family) {
    const auto any4 = sys::SocketAddr::v4(0, 0, 0, 0, 0);
    sys::SocketAddr any6;
    any6.family = sys::SocketAddr::Family::V6;
    switch (mode.kind) {
        case BindMode::Kind::Any:
            switch (family) {
                case FamilyChoice::Both:
                    return {any4, any6};
                case FamilyChoice::V4Only:
                    return {any4};
                case FamilyChoice::V6Only:
                    return {any6};
            }
            break;
        case BindMode::Kind::Loopback: {
            auto lo6 = any6;
            lo6.ip[15] = 1;
            return {sys::SocketAddr::v4(127, 0, 0, 1, 0), lo6};
        }
        case BindMode::Kind::Port: {
            auto v4 = any4, v6 = any6;
            v4.port = v6.port = mode.port;
            return {v4, v6};
        }
    }
    return {};
}

NetSettings net_settings_from_env() {
    NetSettings s;
    s.probe_v4 = proto::tunable_text("VYN_NET_PROBE_V4").value_or("");
    s.probe_v6 = proto::tunable_text("VYN_NET_PROBE_V6").value_or("");
    if (auto dir = proto::tunable_text("VYN_NET_DISCOVERY_DIR"); dir && !dir->empty()) s.discovery_dir = *dir;
    return s;
}

}  // namespace vyn::net::quic
