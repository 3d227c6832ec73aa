// Subnet seeds and their generations: the 20-byte seed and admin seed texts of a
// subnet record, and every operation that adds a record or changes its seeds or
// its declared posture. Called by subnet creation, pairing, revocation, the
// daemon's seed exchange and pending rotations, and every reader of seeds (pairing
// codes, seed and admin proofs). Each works on a store in memory; the caller saves
// (subnet_store_update holds the lock around the whole cycle).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyn/store/subnet_store.hpp"

namespace vyn::store {

inline constexpr std::size_t subnet_seed_bytes = 20;
using SubnetSeed = std::array<std::uint8_t, subnet_seed_bytes>;

// Exactly 40 hexadecimal digits (either case) as 20 bytes; nothing otherwise.
std::optional<SubnetSeed> decode_seed_hex(std::string_view text);
// 20 fresh bytes from libsodium's random source.
SubnetSeed new_subnet_seed();

// The decoded seed_hex, or nothing when it does not decode.
std::optional<SubnetSeed> subnet_record_seed(const SubnetRecord& record);
struct PrevSeed {
    SubnetSeed seed;
    std::uint64_t epoch = 0;  // the record's epoch − 1
    bool operator==(const PrevSeed&) const = default;
};
// The seed of the previous generation: nothing without a decodable
// prev_seed_hex or at epoch 0.
std::optional<PrevSeed> subnet_record_prev_seed(const SubnetRecord& record);
std::optional<SubnetSeed> subnet_record_admin_seed(const SubnetRecord& record);

// A subnet made on this node: fresh seed and admin seed, epoch 1, the given
// posture. ReservedName (a ':' in the name) is checked before AlreadyExists.
// Returns the appended record.
std::expected<SubnetRecord, SubnetStoreError> subnet_store_create(SubnetStore& store, std::string_view name,
                                                                  AccessMode posture);
// A subnet received from another member, refused as subnet_store_create refuses.
std::expected<SubnetRecord, SubnetStoreError> subnet_store_add_joined(
    SubnetStore& store, std::string_view name, const SubnetSeed& seed, std::uint64_t epoch,
    const std::optional<SubnetSeed>& admin_seed, std::optional<AccessMode> posture);
// A fresh seed one generation up; the former seed becomes prev_seed_hex and the
// admin seed is replaced only when one is given. At the largest epoch the
// rotation is refused whole (EpochExhausted) and nothing changes.
std::expected<SubnetRecord, SubnetStoreError> subnet_store_rotate_seed(
    SubnetStore& store, std::string_view name, const std::optional<SubnetSeed>& admin_seed);
// Moves to a peer's seed of a higher epoch; true when the record changed.
std::expected<bool, SubnetStoreError> subnet_store_adopt_seed(SubnetStore& store, std::string_view name,
                                                              const SubnetSeed& seed, std::uint64_t epoch);
// Takes a peer's admin seed unless its epoch is lower than the record's or it
// is the stored one already; the epoch does not change. True when it changed.
std::expected<bool, SubnetStoreError> subnet_store_adopt_admin_seed(SubnetStore& store, std::string_view name,
                                                                    const SubnetSeed& admin_seed,
                                                                    std::uint64_t epoch);
// Notes another member's declared posture: pending when it differs from the
// adopted mode, cleared when it matches. True when declared_seen changed.
std::expected<bool, SubnetStoreError> subnet_store_record_declared(SubnetStore& store, std::string_view name,
                                                                   AccessMode declared, std::uint64_t now_ms);
// Adopts the pending declaration as the mode; nothing when none was pending.
std::expected<std::optional<AccessMode>, SubnetStoreError> subnet_store_adopt_declared(SubnetStore& store,
                                                                                       std::string_view name);

}  // namespace vyn::store
