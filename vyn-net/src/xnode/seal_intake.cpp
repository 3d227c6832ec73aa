#include "vyn/net/xnode/seal_intake.hpp"

#include <algorithm>
#include <variant>

#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::net::xnode {

namespace {

using IntakeKind = SealIntakeOutcome::Kind;

std::string_view node_half_of(std::string_view node_id) {
    return node_id.substr(0, std::min(node_id.size(), store::enroll_node_half_len));
}

}  // namespace

SubnetMemberContext subnet_member_context_load(const std::filesystem::path& home) {
    SubnetMemberContext context;
    for (const auto& record : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        context.subnets.push_back(record.name);
    context.roster = store::roster_store_load_at(store::roster_path_in(home));
    return context;
}

std::optional<IntakeKind> seal_subnet_admissible(const SubnetMemberContext& context,
                                                 std::optional<std::string_view> subnet, std::string_view sender) {
    if (!subnet || subnet->empty()) return IntakeKind::NoSubnet;
    if (std::find(context.subnets.begin(), context.subnets.end(), *subnet) == context.subnets.end())
        return IntakeKind::NotOurSubnet;
    if (!store::roster_is_member(context.roster, *subnet, sender)) return IntakeKind::SenderNotMember;
    return std::nullopt;
}

SealIntakeOutcome seal_record_apply(store::SealStore& seals, store::EnrollStore& enrollments,
                                    std::string_view sender, const sealmsg::SealWireRecord& record,
                                    const SubnetMemberContext& context) {
    SealIntakeOutcome out;
    if (const auto* enrollment = std::get_if<sealmsg::SealEnrollment>(&record)) {
        if (auto refused = seal_subnet_admissible(context, enrollment->record.subnet, sender)) {
            out.kind = *refused;
            return out;
        }
        // The short id is a prefix of the sender's proven id, never a record's claim.
        if (sender.size() < store::enroll_node_half_len || enrollment->record.node != node_half_of(sender)) {
            out.kind = IntakeKind::NotSendersEnrollment;
            return out;
        }
        out.kind = IntakeKind::EnrollmentApplied;
        out.enrollment = store::enroll_store_insert(enrollments, enrollment->record);
        return out;
    }
    const auto& seal = std::get<sealmsg::Seal>(record).record;
    const std::optional<std::string> subnet = store::seal_minter_subnet(seal);
    if (auto refused = seal_subnet_admissible(
            context, subnet ? std::optional<std::string_view>(*subnet) : std::nullopt, sender)) {
        out.kind = *refused;
        return out;
    }
    out.kind = IntakeKind::SealApplied;
    out.seal = store::seal_store_insert(seals, seal);
    return out;
}

std::vector<SealIntakeOutcome> seal_records_apply(store::SealStore& seals, store::EnrollStore& enrollments,
                                                  std::string_view sender,
                                                  std::span<const sealmsg::SealWireRecord> records,
                                                  const SubnetMemberContext& context) {
    std::vector<SealIntakeOutcome> outcomes;
    outcomes.reserve(records.size());
    for (const auto& record : records)
        outcomes.push_back(seal_record_apply(seals, enrollments, sender, record, context));
    return outcomes;
}

std::expected<SealBatchCount, std::string> seal_batch_apply(const std::filesystem::path& seals_file,
                                                            const std::filesystem::path& enrollments_file,
                                                            std::span<const sealmsg::SealWireRecord> records,
                                                            std::string_view sender,
                                                            const SubnetMemberContext& context) {
    SealBatchCount count;
    std::optional<store::LockedStore<store::EnrollStore>> enrollments;
    std::optional<store::WholeFileError> enroll_lock_failed;
    bool enrollment_inserted = false;
    auto updated = store::seal_store_update_at(seals_file, [&](store::SealStore& seals) {
        auto held = store::lock_store(enrollments_file, store::enroll_store_format());
        if (!held) {
            enroll_lock_failed = held.error();
            return false;
        }
        bool seal_inserted = false;
        for (const auto& outcome : seal_records_apply(seals, held->store(), sender, records, context)) {
            ++(outcome.applied() ? count.applied : count.dropped);
            seal_inserted = seal_inserted || outcome.seal_inserted();
            enrollment_inserted = enrollment_inserted || outcome.enrollment_inserted();
        }
        enrollments.emplace(std::move(*held));
        return seal_inserted;
    });
    if (!updated) return std::unexpected("seal store save: " + updated.error().text());
    if (enroll_lock_failed) return std::unexpected("enroll store save: " + enroll_lock_failed->text());
    if (enrollment_inserted)
        if (auto saved = enrollments->save(); !saved)
            return std::unexpected("enroll store save: " + saved.error().text());
    return count;
}

}  // namespace vyn::net::xnode
