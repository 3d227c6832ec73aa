// The enrollment store, identity/trust/enrollments.json: the authenticator key
// enrolled for each (node, subnet) pair, so a seal minted with that key can be
// verified on any node of the subnet. The daemon's seal ceremony adds records,
// the brain's seal feed inserts those pushed by peers; both change the file
// through enroll_store_update_at (or lock_store with enroll_store_format),
// under the lock file beside it, so neither loses the other's record. A writer
// of both stores takes the seal store's lock first, then this one. Records are
// never changed or removed once written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/seal/seal_record.hpp"

namespace vyn::store {

struct EnrollStore {
    std::vector<EnrollmentRecord> records;  // insertion order; one per (node, subnet)
    bool operator==(const EnrollStore&) const = default;
};

// The only backend whose signatures this build can check: a DER
// SubjectPublicKeyInfo RSA key, PKCS#1 v1.5 signatures over SHA-256.
inline constexpr std::string_view enroll_backend_hello_rs256 = "hello-kcm-rs256";
// The node half is the node id's first 8 lower-case hex characters.
inline constexpr std::size_t enroll_node_half_len = 8;

enum class EnrollInsertOutcome { Inserted, Identical, Conflict };

struct EnrollError {
    enum class Kind { NodeHalfMalformed, NoSubnet, PubkeyMalformed, AlreadyEnrolled } kind = Kind::NoSubnet;
    std::string detail;  // NodeHalfMalformed: the node given; AlreadyEnrolled: the enrolled pubkey
    std::string text() const;
    bool operator==(const EnrollError&) const = default;
};

struct EnrollVerifyError {
    enum class Kind { NoVerifier, BadKeyMaterial, BadSignature } kind = Kind::BadSignature;
    std::string detail;  // NoVerifier: the backend kind; BadKeyMaterial: what was wrong
    std::string text() const;
    bool operator==(const EnrollVerifyError&) const = default;
};

// Never fails: a missing, unreadable or unparsable file is the empty store.
EnrollStore enroll_store_load();
EnrollStore enroll_store_load_from(const Path& file);

// Pretty JSON (two spaces, no trailing line break), 0600, replaced atomically
// under the lock. A file there that does not read is never overwritten: the
// save refuses naming it, so a stray byte cannot cost every enrollment.
std::expected<void, WholeFileError> enroll_store_save(const EnrollStore& store);
std::expected<void, WholeFileError> enroll_store_save_to(const EnrollStore& store, const Path& file);
// Load, change and save under the lock; `change` answers whether to save.
std::expected<void, WholeFileError> enroll_store_update_at(const Path& file,
                                                           const std::function<bool(EnrollStore&)>& change);
// How enrollments.json reads and writes, for callers that hold its lock themselves.
const WholeFileFormat<EnrollStore>& enroll_store_format();

// The first record of exactly this node half and subnet.
const EnrollmentRecord* enroll_find(const EnrollStore& store, std::string_view node, std::string_view subnet);
// A record from elsewhere: appended when its pair is new; Identical when an
// equal record holds the pair; Conflict when another does, which stays.
EnrollInsertOutcome enroll_store_insert(EnrollStore& store, EnrollmentRecord record);
// Checks the node half, the subnet and the key (in that order), refuses a pair
// already enrolled, and appends the new record. Saving is the caller's step.
std::expected<EnrollmentRecord, EnrollError> enroll_add(EnrollStore& store, std::string_view pubkey_hex,
                                                        std::string_view node, std::string_view subnet,
                                                        std::string_view backend_kind, std::uint64_t enrolled_at);

// Hex to bytes, two digits a byte (either case); "odd-length hex" or the bad digit's text.
std::expected<std::string, std::string> enroll_hex_decode(std::string_view hex);
// Whether `signature_hex` is the enrolled key's signature of `message`.
std::expected<void, EnrollVerifyError> enroll_verify_signature(std::string_view backend_kind,
                                                               std::string_view pubkey_hex, std::string_view message,
                                                               std::string_view signature_hex);

}  // namespace vyn::store
