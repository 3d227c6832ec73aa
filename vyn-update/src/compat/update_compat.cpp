/*
 * Judges a staged release against the running build, by comparing two version stamps once its
 * signed metadata and its executable have been checked. release_check_staged takes a single
 * release, update_check_staged a set keyed by platform. Both stop at the first failed step and
 * pass that error on, so they give a verdict only for metadata and bytes that passed. The notice
 * insert at the end stands apart from this and fills in the fixed parts of a notification row.
 */
#include "vyn/update/compat/update_compat.hpp"

#include <optional>
#include <string>

namespace vyn::update {

std::string_view compat_class_name(CompatClass compat_class) {
    switch (compat_class) {
        case CompatClass::BrainOnly:
            return "BrainOnly";
        case CompatClass::BrokerCompatible:
            return "BrokerCompatible";
        // With no default label, compilers that warn about unhandled enumerators can point out a
        // newly added class. A value outside the enum also ends at the last return.
        case CompatClass::BrokerBreaking:
            break;
    }
    return "BrokerBreaking";
}

CompatStamps compat_stamps_current() {
    return CompatStamps{1, 1};
}

// The ABI is compared first and for equality, so once it differs the IPC version no longer
// matters. With current stamps of IPC 1 and ABI 1, a release with IPC 2 and ABI 1 is BrainOnly,
// IPC 0 and ABI 1 is BrokerCompatible, and IPC 2 and ABI 2 is BrokerBreaking.
CompatClass compat_classify(CompatStamps current, CompatStamps release) {
    if (release.broker_resource_abi != current.broker_resource_abi) return CompatClass::BrokerBreaking;
    if (release.brain_ipc_version >= current.brain_ipc_version) return CompatClass::BrainOnly;
    return CompatClass::BrokerCompatible;
}

CompatVerdict compat_verdict(CompatStamps current, std::uint32_t brain_ipc_version,
                             std::uint32_t broker_resource_abi) {
    return CompatVerdict{brain_ipc_version, broker_resource_abi,
                         compat_classify(current, CompatStamps{brain_ipc_version, broker_resource_abi})};
}

std::expected<CompatVerdict, ReleaseVerifyError> release_check_staged(
    CompatStamps current, const SignedRelease& wrapper, std::span<const std::uint8_t> executable,
    const ReleaseTrust& trust) {
    auto metadata = release_verify_signed(wrapper, trust);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (auto digest = release_verify_release_digest(*metadata, executable); !digest)
        return std::unexpected(std::move(digest.error()));
    return compat_verdict(current, metadata->brain_ipc_version, metadata->broker_resource_abi);
}

std::expected<CompatVerdict, ReleaseVerifyError> update_check_staged(CompatStamps current,
                                                                     const SignedUpdateSet& wrapper,
                                                                     std::string_view platform,
                                                                     std::span<const std::uint8_t> executable,
                                                                     const ReleaseTrust& trust) {
    auto metadata = release_verify_update_set(wrapper, trust);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // The entry is looked up before the digest, which costs a pass over the executable.
    if (auto entry = release_artifact_for_platform(*metadata, platform); !entry)
        return std::unexpected(std::move(entry.error()));
    auto artifact = release_verify_artifact_digest(*metadata, platform, executable);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    // The stamps come from this platform's entry, so two platforms of one set can get different
    // verdicts.
    return compat_verdict(current, artifact->brain_ipc_version, artifact->broker_resource_abi);
}

store::NotifResult<store::NotifRow> admin_rotation_notice_insert(store::Database& db,
                                                                 std::string_view node_id,
                                                                 store::EpochCounter& epoch,
                                                                 std::string_view subnet,
                                                                 std::string_view body) {
    return store::notif_insert(db, node_id, epoch, subnet, "admin-rotation-incomplete", "system", body,
                               store::NotifScope::Node, std::string("vyn:admin-rotation-incomplete"),
                               std::nullopt);
}

}  // namespace vyn::update
