#pragma once
// The intake of the seal push: seals and authenticator enrollments that a peer
// sends for one of our subnets. Each record is admitted by its subnet (ours,
// and the sender an active member of it) and offered to its store, where the
// first record of a token (seals) or of a (node, subnet) pair (enrollments)
// stays. An enrollment is taken only when it names the sending node itself:
// a member must not enroll a key for another node, whose seals would then
// verify with it. Signatures are checked when a seal is verified, not here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/sealmsg/seal_wire.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::net::xnode {

// Whom the records are judged against: this node's subnets (subnet.json
// order) and its roster, loaded once per received stream.
struct SubnetMemberContext {
    std::vector<std::string> subnets;
    store::RosterStore roster;
};
SubnetMemberContext subnet_member_context_load(const std::filesystem::path& home);

struct SealIntakeOutcome {
    enum class Kind {
        SealApplied,
        EnrollmentApplied,
        NotOurSubnet,
        SenderNotMember,
        NoSubnet,
        // An enrollment whose node half is not the sending node's.
        NotSendersEnrollment,
    } kind = Kind::NoSubnet;
    store::SealInsertOutcome seal = store::SealInsertOutcome::Conflict;          // SealApplied
    store::EnrollInsertOutcome enrollment = store::EnrollInsertOutcome::Conflict;  // EnrollmentApplied

    bool applied() const { return kind == Kind::SealApplied || kind == Kind::EnrollmentApplied; }
    bool seal_inserted() const { return kind == Kind::SealApplied && seal == store::SealInsertOutcome::Inserted; }
    bool enrollment_inserted() const {
        return kind == Kind::EnrollmentApplied && enrollment == store::EnrollInsertOutcome::Inserted;
    }
};

// Admitted (none), or why not: NoSubnet, NotOurSubnet, SenderNotMember, tested in that order.
std::optional<SealIntakeOutcome::Kind> seal_subnet_admissible(const SubnetMemberContext& context,
                                                              std::optional<std::string_view> subnet,
                                                              std::string_view sender);

SealIntakeOutcome seal_record_apply(store::SealStore& seals, store::EnrollStore& enrollments,
                                    std::string_view sender, const sealmsg::SealWireRecord& record,
                                    const SubnetMemberContext& context);
// In arrival order against the same stores: a record inserted earlier in the
// batch is there for the later ones.
std::vector<SealIntakeOutcome> seal_records_apply(store::SealStore& seals, store::EnrollStore& enrollments,
                                                  std::string_view sender,
                                                  std::span<const sealmsg::SealWireRecord> records,
                                                  const SubnetMemberContext& context);

struct SealBatchCount {
    std::uint64_t applied = 0;
    std::uint64_t dropped = 0;
};
// One batch as the receiver runs it: both stores loaded under their lock
// files (seals first, then enrollments, as every writer of both takes them),
// applied, and each saved only when a record was inserted into it, seals
// first. A failed save is the error: "seal store save: {}" (then the
// enrollments are not saved) or "enroll store save: {}".
std::expected<SealBatchCount, std::string> seal_batch_apply(const std::filesystem::path& seals_file,
                                                            const std::filesystem::path& enrollments_file,
                                                            std::span<const sealmsg::SealWireRecord> records,
                                                            std::string_view sender,
                                                            const SubnetMemberContext& context);

}  // namespace vyn::net::xnode
