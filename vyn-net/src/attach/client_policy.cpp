/*
 * Decides whether a client policy applies to an attach client, from the platform, role and version
 * it reports. client_policy_applies parses both versions with client_version_parse and compares
 * them as numbers.
 */
#include "vyn/net/attach/client_policy.hpp"

#include <algorithm>
#include <array>

#include "vyn/proto/decimal.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::net::attach {

namespace {

// The exact form an attach client reports: digits, no leading zero.
std::optional<std::uint64_t> version_part(std::string_view part) {
    // "0" passes but "01" does not, so a number has one spelling only.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    return proto::decimal_u64(part);
}

}  // namespace

AttachClientIdentity attach_client_identity(std::string_view release_version) {
    return {std::string(release_version), std::string(attach_client_platform)};
}

std::optional<ClientVersion> client_version_parse(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = text.find('.');
        const bool last = i + 1 == parts.size();
        // The last part runs to the end: a fourth part leaves a dot in it.
        if (last ? dot != std::string_view::npos : dot == std::string_view::npos) return std::nullopt;
        auto value = version_part(text.substr(0, last ? text.size() : dot));
        if (!value) return std::nullopt;
        parts[i] = *value;
        if (!last) text.remove_prefix(dot + 1);
    }
    return ClientVersion{parts[0], parts[1], parts[2]};
}

bool client_policy_applies(const AttachClientPolicy& policy, const AttachClientIdentity& identity,
                           AttachIntent role) {
    // Taking over counts as control, so a policy reaches both by listing Control.
    if (role == AttachIntent::Take) role = AttachIntent::Control;
    if (std::ranges::find(policy.platforms, identity.platform) == policy.platforms.end()) return false;
    if (std::ranges::find(policy.roles, role) == policy.roles.end()) return false;
    if (proto::is_blank(policy.reason)) return false;
    const auto client = client_version_parse(identity.version);
    const auto minimum = client_version_parse(policy.minimum_version);
    // A version that does not parse, on either side, means the policy does not apply. Neither does
    // it for a client exactly at the minimum.
    return client && minimum && *client < *minimum;
}

}  // namespace vyn::net::attach
