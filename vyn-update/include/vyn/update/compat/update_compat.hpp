// Whether a release can take over the brain under the running broker: this
// build's compatibility stamps against the release's, and the one check of a
// staged release (verification, digest, class) that fetching, propagation and
// applying share. Also the notice that a subnet's admin key rotation was left
// incomplete.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vyn/store/notif/notif_store.hpp"
#include "vyn/update/release/release_records.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::update {

enum class CompatClass {
    BrainOnly,         // same broker resources, a brain at least as new: swap and restart the brain
    BrokerCompatible,  // same broker resources, an older brain
    BrokerBreaking,    // other broker resources
};
// "BrainOnly", "BrokerCompatible", "BrokerBreaking"
std::string_view compat_class_name(CompatClass compat_class);

struct CompatVerdict {
    std::uint32_t brain_ipc_version = 0;
    std::uint32_t broker_resource_abi = 0;
    CompatClass compat_class = CompatClass::BrainOnly;
    bool operator==(const CompatVerdict&) const = default;
};

// This build's stamps: brain IPC version 1, broker resource ABI 1.
CompatStamps compat_stamps_current();
// The ABI first: any other is BrokerBreaking, whatever the brain speaks.
CompatClass compat_classify(CompatStamps current, CompatStamps release);
CompatVerdict compat_verdict(CompatStamps current, std::uint32_t brain_ipc_version,
                             std::uint32_t broker_resource_abi);

// A single release: verified against the trust, the executable's digest
// checked, then classified by its metadata's stamps (no platform is looked at).
std::expected<CompatVerdict, ReleaseVerifyError> release_check_staged(
    CompatStamps current, const SignedRelease& wrapper, std::span<const std::uint8_t> executable,
    const ReleaseTrust& trust);
// An update set: verified, this platform's entry found (before any digest is
// computed), its digest checked, then classified by that entry's stamps.
std::expected<CompatVerdict, ReleaseVerifyError> update_check_staged(CompatStamps current,
                                                                     const SignedUpdateSet& wrapper,
                                                                     std::string_view platform,
                                                                     std::span<const std::uint8_t> executable,
                                                                     const ReleaseTrust& trust);

// Posts the node-scoped "admin-rotation-incomplete" notice from "system" for
// the subnet, coalescing with the earlier one ("vyn:admin-rotation-incomplete").
store::NotifResult<store::NotifRow> admin_rotation_notice_insert(store::Database& db,
                                                                 std::string_view node_id,
                                                                 store::EpochCounter& epoch,
                                                                 std::string_view subnet,
                                                                 std::string_view body);

}  // namespace vyn::update
