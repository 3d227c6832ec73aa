/*
 * Derives rendezvous keys from a subnet name and a step number with SHA-256, and a signing
 * identity from such a key. Nothing random enters, so parties with the same inputs reach the same
 * keys and identity.
 */
#include "vyn/net/pairing/rendezvous.hpp"

#include <limits>

#include "vyn/proto/sha256.hpp"

namespace vyn::net {

namespace {

// The count may be at most 8, the size of the buffer.
void put_be(proto::Sha256& h, std::uint64_t value, int bytes) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < bytes; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    h.update(std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(bytes)));
}

}  // namespace

RendezvousKey rendezvous_key(std::string_view subnet, std::uint64_t step) {
    proto::Sha256 h;
    h.update(rendezvous_key_label);
    // The length in front fixes where the name ends and the step begins.
    put_be(h, static_cast<std::uint32_t>(subnet.size()), 4);
    h.update(subnet);
    put_be(h, step, 8);
    return h.finish();
}

std::array<RendezvousKey, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
    // Neighbouring steps let parties one step apart still share a key. At either end the step is
    // repeated instead of wrapping: step 0 gives 0, 0, 1.
    const std::uint64_t before = step == 0 ? 0 : step - 1;
    const std::uint64_t after = step == std::numeric_limits<std::uint64_t>::max() ? step : step + 1;
    return {rendezvous_key(subnet, before), rendezvous_key(subnet, step), rendezvous_key(subnet, after)};
}

proto::NodeSigningKey rendezvous_id(const RendezvousKey& key) {
    proto::Sha256 h;
    h.update(meet_identity_label);
    h.update(std::span<const std::uint8_t>(key));
    const auto secret = h.finish();
    return proto::NodeSigningKey(std::span<const std::uint8_t, 32>(secret));
}

std::string MeetError::text() const {
    if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.text();
    return "rendezvous meet protocol error: " + detail;
}

}  // namespace vyn::net
