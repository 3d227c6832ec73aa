// The seed-proof message reader, fed a peer's frame body. Whatever it takes
// encodes back to the very bytes it came from (the form has one spelling),
// and an offer or proofs message never holds more than its bytes could.
#include "vyn/net/seedproof/proof_message.hpp"
#include "harness.hpp"

VYN_FUZZ_TARGET(proof_message) {
    using namespace vyn::net;
    const std::span<const std::uint8_t> bytes(data, size);
    auto message = proof_message_decode(bytes);
    if (!message) return 0;
    VYN_FUZZ_CHECK(proof_message_encode(*message) == vyn::proto::Bytes(bytes.begin(), bytes.end()),
                   "a decoded message encodes to its own bytes");
    if (const auto* offer = std::get_if<Offer>(&*message))
        VYN_FUZZ_CHECK(offer->subnets.size() <= (size - 37) / 4,
                       "every name costs at least its length field");
    if (const auto* proofs = std::get_if<Proofs>(&*message))
        VYN_FUZZ_CHECK(proofs->entries.size() <= PROOF_ENTRIES_MAX, "at most two proofs");
    return 0;
}
