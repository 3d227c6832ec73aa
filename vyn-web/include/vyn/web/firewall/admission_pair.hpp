#pragma once
// The admission pair: the two inbound TCP rules that open the LAN bootstrap
// listener's port on a Windows host, a tailnet rule for 100.64.0.0/10 on every
// profile and a LAN rule for the networks the host sits on, on private and
// domain networks only. Here are the pair itself, the LAN scope worked out
// from the host's IPv4 addresses, the evidence the verify query prints, the
// verdict over it, and the operations the bootstrap firewall calls (verify,
// reconcile, is-clean, cleanup). Every leg goes through a NetSecurityRunner,
// so the whole logic runs with a substitute on any platform.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/web/firewall/netsecurity_scripts.hpp"

namespace vyn::web {

inline constexpr std::string_view tailnet_range = "100.64.0.0/10";
inline constexpr std::string_view tailnet_profile = "Any";
inline constexpr std::string_view lan_profile = "Private,Domain";

// One rule of the pair as it is meant to be.
struct AdmissionRule {
    std::string name;
    std::string profile;               // exactly as written
    std::vector<std::string> remotes;  // in the order written
    std::uint16_t port = 0;
    bool operator==(const AdmissionRule&) const = default;
};

// ---- The evidence of one verify query ----

struct EvidenceRule {
    std::string name;
    std::string program;  // the single Program value; empty for none or several
    std::vector<std::string> ports;
    std::string profile;
    std::vector<std::string> remotes;  // as NetSecurity spells them (a mask may be dotted)
    bool hygiene = false;
    std::vector<std::uint16_t> enforcement;
    std::uint16_t primary_status = 0;
    std::string source_type;  // "Local": the local persistent store
    bool operator==(const EvidenceRule&) const = default;
};

struct EvidenceAddress {
    std::string address;
    std::uint8_t prefix_length = 0;
    std::string address_state;
    bool operator==(const EvidenceAddress&) const = default;
};

struct Snapshot {
    std::vector<EvidenceRule> active;  // effective rules of a reserved name, in enumeration order
    std::vector<EvidenceAddress> addresses;
    bool operator==(const Snapshot&) const = default;
};

// The verify query's output: leading U+FEFF marks removed, white space
// trimmed, then exactly the record (every key required, unknown ones skipped,
// a repeated key, a wrong type or a value out of range refused):
// "Cannot decode NetSecurity bootstrap rule evidence: <why>".
std::expected<Snapshot, std::string> decode_bootstrap_evidence(std::string_view output);
// The is-clean output, a JSON boolean read the same way:
// "Cannot decode NetSecurity bootstrap cleanup evidence: <why>".
std::expected<bool, std::string> decode_cleanup_evidence(std::string_view output);

// ---- Pure pieces ----

// "10.1.2.3" -> "10.1.2.3/32", "192.168.1.23/255.255.255.0" -> "192.168.1.0/24";
// none for anything that is not an IPv4 network (a netmask whose ones are not
// contiguous, a prefix over 32).
std::optional<std::string> canonical_ipv4_network(std::string_view text);
// The sorted, distinct networks of the Preferred addresses with a prefix of 8
// to 32, leaving out loopback, link-local, 0.0.0.0 and the tailnet range; none
// when nothing is left.
std::optional<std::vector<std::string>> lan_scope(const std::vector<EvidenceAddress>& addresses);
// The tailnet rule, then the LAN rule when there is a scope.
std::vector<AdmissionRule> admission_pair(std::uint16_t port, const std::optional<std::vector<std::string>>& scope);
bool rule_satisfies(const EvidenceRule& observed, const AdmissionRule& desired);
// True when the host enforces the pair as it should be, false when the pair is
// absent or differs, or the message of the first check that concludes
// otherwise (duplicates, a non-local source, no LAN scope, status codes).
std::expected<bool, std::string> admission_verdict(const Snapshot& snapshot, std::uint16_t port);
// "<name> (TCP port <port>, profile <profile>, remotes <a,b>, program none)"
std::string admission_rule_description(const AdmissionRule& rule);

// The check of the binder and port before any leg: a Windows absolute path
// (a drive or UNC prefix and a root) without NUL, valid UTF-8, a port not 0.
std::optional<std::string> admission_identity_fault(std::string_view binder, std::uint16_t port);
bool is_windows_absolute(std::string_view path);

inline constexpr std::string_view no_lan_scope_text =
    "no connected IPv4 interface: the LAN half of the bootstrap admission pair cannot be scoped, so LAN "
    "admission is UNVERIFIED. The tailnet half is unaffected. Elevation cannot repair this; connect the machine "
    "to a network and rerun bootstrap.";

// ---- The operations ----

// Where the LAN-scope note of a rewrite goes; empty: standard error.
using AdmissionNote = std::function<void(std::string_view line)>;

std::expected<Snapshot, std::string> query_bootstrap_evidence(NetSecurityRunner& runner);
std::expected<bool, std::string> verify_bootstrap_admission(NetSecurityRunner& runner, std::string_view binder,
                                                            std::uint16_t port);
std::expected<void, std::string> reconcile_bootstrap_admission(NetSecurityRunner& runner, std::string_view binder,
                                                               std::uint16_t port, const AdmissionNote& note = {});
std::expected<bool, std::string> bootstrap_rules_clean(NetSecurityRunner& runner);
std::expected<void, std::string> cleanup_bootstrap_rules(NetSecurityRunner& runner);

}  // namespace vyn::web
