#pragma once
// Who an attaching client is and the compatibility rules an attach host sends
// it. The host passes on the policies that concern a client's identity and
// intent; the `vyn rc` client checks those it receives against itself and warns
// its user when one applies. Both ends decide with `client_policy_applies`.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/wire/op_words.hpp"

namespace vyn::net::attach {

// "viewer", "control" or "take": one definition, shared with the broker's subscriptions.
using ::vyn::wire::AttachIntent;

struct AttachClientIdentity {
    std::string version;   // the client's release version, "0.70.0"
    std::string platform;  // the operating-system word of the client's build
    bool operator==(const AttachClientIdentity&) const = default;
};

// Clients on one of `platforms`, attaching in one of `roles`, need at least
// `minimum_version`; `reason` tells their user why.
struct AttachClientPolicy {
    std::string minimum_version;
    std::vector<std::string> platforms;
    std::vector<AttachIntent> roles;
    std::string reason;
    bool operator==(const AttachClientPolicy&) const = default;
};

// The platform word of this build's clients. Policies name "linux", "macos"
// and "windows"; matching is exact.
inline constexpr std::string_view attach_client_platform = "linux";

// This build's identity, given its release version.
AttachClientIdentity attach_client_identity(std::string_view release_version);

struct ClientVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const ClientVersion&) const = default;
};

// Exactly three dot-separated decimal numbers, each fitting 64 bits, without a
// leading zero (but "0" itself), a sign, a suffix or blank space: "0.70.0" is
// (0, 70, 0); "0.70", "0.070.0", "v0.70.0" and "0.70.0-rc1" are nothing.
std::optional<ClientVersion> client_version_parse(std::string_view text);

// Whether `policy` concerns a client with `identity` attaching as `role`:
// the platform is listed (exact bytes), the role is listed ("take" counts as
// "control"), the reason is not blank, and the client's version is strictly
// below the minimum. A version that does not parse, on either side, never
// makes a client stale.
bool client_policy_applies(const AttachClientPolicy& policy, const AttachClientIdentity& identity,
                           AttachIntent role);

}  // namespace vyn::net::attach
