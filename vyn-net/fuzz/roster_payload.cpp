// The roster and seed-sharing payload readers, fed a peer's frame body (the
// same bytes tried as both). What either takes writes back to a body that
// reads the same; an address it keeps is a canonical address record.
#include "harness.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/net/seedproof/seed_share.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(roster_payload) {
    using namespace vyn::net;
    const std::span<const std::uint8_t> body(data, size);
    if (auto rows = roster_payload_decode(body)) {
        auto again = roster_payload_decode(roster_payload_encode(*rows));
        VYN_FUZZ_CHECK(again.has_value() && *again == *rows, "a read roster writes back to the same roster");
        for (const auto& m : rows->members) {
            if (!m.address) continue;
            auto record = vyn::proto::endpoint_addr_from_json(*m.address);
            VYN_FUZZ_CHECK(record.has_value(), "a kept address is an address record");
            VYN_FUZZ_CHECK(vyn::proto::endpoint_addr_text(*record) == m.address->dump(),
                           "in its canonical form");
            VYN_FUZZ_CHECK(m.address->dump().size() <= vyn::proto::limits::endpoint_addr_bytes,
                           "within the address bound");
        }
    }
    if (auto records = seed_share_decode(body)) {
        auto again = seed_share_decode(seed_share_encode(*records));
        VYN_FUZZ_CHECK(again.has_value() && again->size() == records->size(), "a read seed list writes back");
        for (std::size_t i = 0; i < records->size(); ++i) {
            VYN_FUZZ_CHECK((*again)[i].name == (*records)[i].name && (*again)[i].epoch == (*records)[i].epoch,
                           "with the same names and epochs");
            VYN_FUZZ_CHECK(std::ranges::equal((*again)[i].seed.expose(), (*records)[i].seed.expose()),
                           "and the same seeds");
        }
    }
    return 0;
}
