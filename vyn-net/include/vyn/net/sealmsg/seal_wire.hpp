#pragma once
// The seal push: one node hands a peer the seals minted for one subnet and
// the subnet's authenticator enrollments, each under `record` with its tag
// ("seal" or "seal_enrollment"), on a one-way stream. Whether the receiver
// takes an enrollment (only one naming the sending peer) is its intake's rule.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/store/seal/seal_record.hpp"

namespace vyn::net::sealmsg {

struct Seal {
    store::SealRecord record;
    bool operator==(const Seal&) const = default;
};

struct SealEnrollment {
    store::EnrollmentRecord record;
    bool operator==(const SealEnrollment&) const = default;
};

using SealWireRecord = std::variant<Seal, SealEnrollment>;

// The subnet qualifier of a seal's minter; none when the minter is not an
// address or has no qualifier.
std::optional<std::string> seal_minter_subnet(const store::SealRecord& seal);

// The bytes of one write: the seals whose minter names `subnet`, in store
// order, then the subnet's enrollments, in store order; none when nothing
// matches (no stream is opened).
std::optional<std::string> seal_push_payload(std::span<const store::SealRecord> seals,
                                             std::span<const store::EnrollmentRecord> enrollments,
                                             std::string_view subnet);

}  // namespace vyn::net::sealmsg

VYN_NDJSON_EXTERN(vyn::net::sealmsg::SealWireRecord);
