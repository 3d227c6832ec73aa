/*
 * Creates, rotates and adopts the secret seeds of subnets, and tracks the access mode declared for
 * each. The functions change a SubnetStore in memory, which the caller must then save. Seeds are
 * held as hex text in the records and decoded on request. The epoch orders the seeds: a rotation
 * raises it by one, and a seed offered from outside is taken only with a higher one. A declared
 * mode is first noted as pending and takes effect through a separate adopt call.
 */
#include "vyn/store/subnet/subnet_seeds.hpp"

#include <sodium.h>

#include <limits>
#include <stdexcept>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::store {

namespace {

// For the kinds used in this file the detail is the bare subnet name; SubnetStoreError::text()
// puts the sentence in front of it.
SubnetStoreError refused(SubnetStoreError::Kind kind, std::string_view name) {
    return SubnetStoreError{kind, std::string(name)};
}

std::optional<SubnetSeed> decode_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return decode_seed_hex(*text);
}

// The refusals shared by create and add-joined, in their order.
std::expected<void, SubnetStoreError> check_new_name(const SubnetStore& store, std::string_view name) {
    // Tested before the look-up, so a name with ':' is reported as reserved even if the store
    // already holds it.
    if (name.find(':') != std::string_view::npos)
        return std::unexpected(refused(SubnetStoreError::Kind::ReservedName, name));
    if (subnet_store_find(store, name))
        return std::unexpected(refused(SubnetStoreError::Kind::AlreadyExists, name));
    return {};
}

// Does no checks, so callers run check_new_name first to keep names unique. The returned reference
// points into the vector and ends with its next growth; both callers return a copy of the record.
SubnetRecord& append(SubnetStore& store, std::string_view name, const SubnetSeed& seed, std::uint64_t epoch,
                     const std::optional<SubnetSeed>& admin_seed, std::optional<AccessMode> posture) {
    SubnetRecord record;
    record.name = std::string(name);
    record.seed_hex = proto::hex_encode(seed);
    record.epoch = epoch;
    // Without an admin seed the field stays empty, which is how a joined subnet with no admin
    // rights is told apart on reading.
    if (admin_seed) record.admin_seed_hex = proto::hex_encode(*admin_seed);
    record.mode = posture;
    record.created = subnet_created_stamp();
    return store.subnets.emplace_back(std::move(record));
}

}  // namespace

// Requires exactly two hex digits per seed byte. A wrong length or a bad digit gives nullopt,
// never a partly filled seed.
std::optional<SubnetSeed> decode_seed_hex(std::string_view text) {
    if (text.size() != 2 * subnet_seed_bytes) return std::nullopt;
    SubnetSeed seed;
    if (!proto::hex_decode_into(text, seed)) return std::nullopt;
    return seed;
}

SubnetSeed new_subnet_seed() {
    // A library that cannot start has no random source to give: a bug, not a value.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium failed to initialise");
    SubnetSeed seed;
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

std::optional<SubnetSeed> subnet_record_seed(const SubnetRecord& record) {
    return decode_seed_hex(record.seed_hex);
}

std::optional<PrevSeed> subnet_record_prev_seed(const SubnetRecord& record) {
    // Epoch 0 has no earlier epoch, and the subtraction below would wrap to the largest value.
    if (record.epoch == 0) return std::nullopt;
    auto seed = decode_optional(record.prev_seed_hex);
    if (!seed) return std::nullopt;
    return PrevSeed{*seed, record.epoch - 1};
}

std::optional<SubnetSeed> subnet_record_admin_seed(const SubnetRecord& record) {
    return decode_optional(record.admin_seed_hex);
}

std::expected<SubnetRecord, SubnetStoreError> subnet_store_create(SubnetStore& store, std::string_view name,
                                                                  AccessMode posture) {
    if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
    // The two seeds are separate random draws, so knowing the subnet seed does not reveal the
    // admin seed. A created subnet starts at epoch 1.
    const SubnetSeed seed = new_subnet_seed();
    const SubnetSeed admin_seed = new_subnet_seed();
    return append(store, name, seed, 1, admin_seed, posture);
}

// Takes the epoch, seeds and mode as given; the name is all that is checked here. No mode means
// that none is known yet.
std::expected<SubnetRecord, SubnetStoreError> subnet_store_add_joined(
    SubnetStore& store, std::string_view name, const SubnetSeed& seed, std::uint64_t epoch,
    const std::optional<SubnetSeed>& admin_seed, std::optional<AccessMode> posture) {
    if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
    return append(store, name, seed, epoch, admin_seed, posture);
}

std::expected<SubnetRecord, SubnetStoreError> subnet_store_rotate_seed(
    SubnetStore& store, std::string_view name, const std::optional<SubnetSeed>& admin_seed) {
    SubnetRecord* record = subnet_store_find(store, name);
    if (!record) return std::unexpected(refused(SubnetStoreError::Kind::NotFound, name));
    // Wrapping to 0 would make every peer read the new seed as the oldest one.
    if (record->epoch == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(refused(SubnetStoreError::Kind::EpochExhausted, name));
    // Drawn before the record is touched: if the random source throws, the old seed is still in
    // place. The refusals above leave the store unchanged for the same reason.
    const SubnetSeed seed = new_subnet_seed();
    // The current seed becomes the previous one, and the older previous seed is lost. The move
    // must come before seed_hex gets its new value.
    record->prev_seed_hex = std::move(record->seed_hex);
    record->seed_hex = proto::hex_encode(seed);
    // Without a new admin seed the stored one stays.
    if (admin_seed) record->admin_seed_hex = proto::hex_encode(*admin_seed);
    record->epoch += 1;
    return *record;
}

std::expected<bool, SubnetStoreError> subnet_store_adopt_seed(SubnetStore& store, std::string_view name,
                                                              const SubnetSeed& seed, std::uint64_t epoch) {
    SubnetRecord* record = subnet_store_find(store, name);
    if (!record) return std::unexpected(refused(SubnetStoreError::Kind::NotFound, name));
    // Only a strictly newer epoch is adopted. At epoch 5, offers for 4 and 5 return false and
    // change nothing, even if the seed differs, while 6 is taken.
    if (record->epoch >= epoch) return false;
    record->prev_seed_hex = std::move(record->seed_hex);
    record->seed_hex = proto::hex_encode(seed);
    record->epoch = epoch;
    return true;
}

std::expected<bool, SubnetStoreError> subnet_store_adopt_admin_seed(SubnetStore& store, std::string_view name,
                                                                    const SubnetSeed& admin_seed,
                                                                    std::uint64_t epoch) {
    SubnetRecord* record = subnet_store_find(store, name);
    if (!record) return std::unexpected(refused(SubnetStoreError::Kind::NotFound, name));
    // Unlike subnet_store_adopt_seed, an equal epoch passes, so an admin seed can still arrive
    // after the subnet seed of the same epoch. The record's own epoch is not changed here.
    if (epoch < record->epoch) return false;
    // The offered seed comes from a peer: compared in constant time, so how
    // long the answer takes says nothing about the seed this node holds.
    if (auto stored = subnet_record_admin_seed(*record);
        stored && sodium_memcmp(stored->data(), admin_seed.data(), admin_seed.size()) == 0)
        return false;
    // Also reached when the stored admin seed is absent or does not decode, in which case the
    // offer replaces it.
    record->admin_seed_hex = proto::hex_encode(admin_seed);
    return true;
}

std::expected<bool, SubnetStoreError> subnet_store_record_declared(SubnetStore& store, std::string_view name,
                                                                   AccessMode declared,
                                                                   std::uint64_t now_ms) {
    SubnetRecord* record = subnet_store_find(store, name);
    if (!record) return std::unexpected(refused(SubnetStoreError::Kind::NotFound, name));
    std::optional<DeclaredSeen> pending;
    // A record with no mode differs from any declared one, so the declaration becomes pending. If
    // the declared mode equals the current one, pending stays empty and an earlier note is
    // cleared: with mode open, "closed" is noted and a later "open" removes it.
    if (record->mode != declared) pending = DeclaredSeen{declared, now_ms};
    // Compared before the assignment, as the result tells the caller whether the record differs
    // from before.
    const bool changed = pending != record->declared_seen;
    record->declared_seen = pending;
    return changed;
}

std::expected<std::optional<AccessMode>, SubnetStoreError> subnet_store_adopt_declared(
    SubnetStore& store, std::string_view name) {
    SubnetRecord* record = subnet_store_find(store, name);
    if (!record) return std::unexpected(refused(SubnetStoreError::Kind::NotFound, name));
    // Success with an empty optional means that nothing was pending, as opposed to the NotFound
    // error for an unknown subnet.
    if (!record->declared_seen) return std::optional<AccessMode>();
    // Copied out first, because the reset below destroys the note that holds it.
    const AccessMode adopted = record->declared_seen->mode;
    record->mode = adopted;
    record->declared_seen.reset();
    return std::optional<AccessMode>(adopted);
}

}  // namespace vyn::store
