/*
 * Decides which IP families and local addresses an endpoint binds, and reads the related settings
 * from the environment. family_choice weighs reachability against the disable flags, and its
 * result feeds both bind_sockets, which lists the addresses, and family_gate_line, which words the
 * log line. The functions hold no state between calls, so a changed environment variable shows at
 * the next read.
 */
#include "vyn/net/quic/families.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::net::quic {

// The port counts only for kind 2 and is ignored for 0 and 1; an unknown kind gives nullopt rather
// than a default.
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
    // A fixed port is already taken by the main endpoint, so a further one asks for port 0 and the
    // system picks a free port. The other modes do not name a port and can be reused as they are.
    if (main.kind == BindMode::Kind::Port) return BindMode::on_port(0);
    return main;
}

std::expected<FamilyChoice, NetEndpointError> family_choice(bool v4_reachable, bool v6_reachable,
                                                            bool v4_disabled, bool v6_disabled) {
    if (v4_disabled && v6_disabled)
        return std::unexpected(NetEndpointError{NetEndpointError::Kind::Bind,
                                                "both IPv4 and IPv6 force-disabled (VYN_DISABLE_IPV4 + "
                                                "VYN_DISABLE_IPV6) — no family left to bind"});
    // The disable flags come before reachability: with IPv4 disabled the answer is V6Only even if
    // the IPv6 probe failed.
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

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

// Anything but a blank value, "0", "false" or "no" counts as set, so " No " is off while "off" is
// on. A value that is not valid UTF-8 counts as unset.
bool flag_value_set(std::optional<std::string_view> value) {
    if (!value || !proto::is_valid_utf8(*value)) return false;
    auto v = *value;
    while (!v.empty() && blank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && blank(v.back()))
        v.remove_suffix(1);
    if (v.empty()) return false;
    for (std::string_view off : {"0", "false", "no"})
        if (equal_ignoring_ascii_case(v, off)) return false;
    return true;
}

bool env_flag_set(const char* name) {
    auto value = sys::env_var(name);
    // The view points into the local value, which outlives the call.
    return flag_value_set(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Only the Any mode looks at family; Loopback and Port return one address of each family whatever
// was chosen.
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
            // The last of the 16 address bytes set to 1 turns the unspecified address into ::1.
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
    auto text = [](const char* name) {
        auto v = sys::env_var(name);
        return v ? *v : std::string();
    };
    s.probe_v4 = text("VYN_NET_PROBE_V4");
    s.probe_v6 = text("VYN_NET_PROBE_V6");
    // An unset and an empty variable look the same here, and both leave discovery_dir at its
    // default.
    if (auto dir = text("VYN_NET_DISCOVERY_DIR"); !dir.empty()) s.discovery_dir = dir;
    return s;
}

}  // namespace vyn::net::quic
