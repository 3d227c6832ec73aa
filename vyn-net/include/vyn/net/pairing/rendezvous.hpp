#pragma once
// The pairing rendezvous: how a joiner that knows only a subnet's name finds a
// member before anyone has typed a code. Every member binds, per 30-second
// step, a meet endpoint whose identity derives from the subnet name and the
// step; a joiner derives the same identities for the steps around its own and
// dials them by id alone. A meet endpoint answers with the member's main
// endpoint address, where the ceremony then runs.
//
// The meet proves nothing: anyone who knows a subnet's name can compute its
// meet identities and learn a member's address. The code is proven only in the
// ceremony that follows. Plain values here; meet.hpp has the exchange.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/net/quic/error.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net {

// The fixed labels of the two derivations, the same on every node for good.
inline constexpr std::string_view rendezvous_key_label = "vyn-core/pair-meet/rendezvous1";
inline constexpr std::string_view meet_identity_label = "vyn-core/pair-meet/meet-identity1";
static_assert(rendezvous_key_label.size() == 30);
static_assert(meet_identity_label.size() == 33);

// The one protocol a meet endpoint accepts and a joiner dials it with.
inline constexpr std::string_view alpn_pair_meet = "vyn-core/pair-meet/0";
// The whole of one probe, from the dial to the address.
inline constexpr std::chrono::seconds meet_probe_bound{7};
// A probe not answered this long looks the identity up again and dials what
// it finds beside the dials before, and again each time as long, within the
// same bound: a member whose relayed address changed just before (its relay
// restarted) puts its record a few seconds after the change, and a lookup
// made meanwhile led the dial to the allocation the relay had forgotten,
// where it waited out the bound and the join waited for the next probe; one
// look again was not enough when the put came more than its wait after the
// first look (joins started within 2 s of a relay's restart took 8 s).
inline constexpr std::chrono::seconds meet_relook{1};
// How long a member's answer waits for its main endpoint's relay allocation
// when the probe came through the relay and the allocation is away: a relay
// that restarted is asked again every second, and the meet endpoints, each
// with an allocation of its own, often had theirs back before the main one
// did. The answer then named only addresses a joiner behind a NAT never
// reaches, its dial waited out the probe's bound, and the join passed the
// member over for a round: 16-31 s where a second or two's wait does.
inline constexpr std::chrono::milliseconds meet_answer_relay_wait{3000};
// The probe byte and the joiner's close after a good reply.
inline constexpr std::uint8_t meet_probe_byte = 1;
inline constexpr std::string_view meet_close_reason = "met";

using RendezvousKey = std::array<std::uint8_t, 32>;

// SHA-256 of the label, the name's byte length (big-endian uint32), the name's
// bytes exactly as given (case and blanks count) and the step (big-endian uint64).
RendezvousKey rendezvous_key(std::string_view subnet, std::uint64_t step);
// The keys of steps step − 1 (0 stays 0), step and step + 1, in that order.
std::array<RendezvousKey, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);
// The meet endpoint's key pair: SHA-256 of the identity label and the key is
// its Ed25519 secret.
proto::NodeSigningKey rendezvous_id(const RendezvousKey& key);

// The error of every meet operation.
struct MeetError {
    enum class Kind { Endpoint, Protocol } kind = Kind::Protocol;
    quic::NetEndpointError endpoint;  // Endpoint only
    std::string detail;               // Protocol only

    static MeetError of_endpoint(quic::NetEndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
    static MeetError protocol(std::string text) { return {Kind::Protocol, {}, std::move(text)}; }

    // "rendezvous meet: {endpoint error}" or "rendezvous meet protocol error: {detail}"
    std::string text() const;
    bool operator==(const MeetError&) const = default;
};

}  // namespace vyn::net
