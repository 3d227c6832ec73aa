// The seal store, identity/trust/seals.json: every seal this node knows, minted
// here by the broker's seal ceremony or received from peers through the seal
// feed; also the token, the content hash and the signing payload. Writers in
// two processes (the daemon's ceremony, the brain's feed) change it through
// seal_store_update, which holds the lock file beside it from load to save, so a
// seal reported as minted is never lost to another's save. The seal verbs and
// the pump's seal step read it without the lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/seal/seal_record.hpp"

namespace vyn::store {

struct SealStore {
    std::vector<SealRecord> records;  // in the order they were added, oldest first
    bool operator==(const SealStore&) const = default;
};

// The 30 token symbols: 2 to 9 and the lower-case letters without i, l, o, u.
inline constexpr std::string_view SEAL_TOKEN_ALPHABET = "23456789abcdefghjkmnpqrstvwxyz";
// The first line of every signing payload, the same on every node: a seal signed
// on one node is verified on another.
inline constexpr std::string_view seal_signing_label = "vyn-seal-sign-v01";

struct SealMintError {
    enum class Kind { EmptyContent, MinterNotQualified } kind = Kind::EmptyContent;
    std::string reason;  // MinterNotQualified: the address parser's text, or "a qualifier is missing"
    // "refusing to seal empty content",
    // "minter must be fully qualified subnet:endpoint@node (<reason>)"
    std::string text() const;
    bool operator==(const SealMintError&) const = default;
};

enum class SealInsertOutcome { Inserted, AlreadyPresent, Conflict };

// Random bytes for tokens, a batch of 32 at a time; tests give their own.
using SealByteBatch = std::array<std::uint8_t, 32>;
using SealByteSource = std::function<SealByteBatch()>;
// 32 bytes of libsodium's random source.
SealByteBatch seal_random_batch();
// Ten symbols, byte mod 30 of each byte below 240 (the rest are skipped, so
// every symbol is equally likely), drawing batches until there are ten.
std::string seal_token_generate(const SealByteSource& bytes = seal_random_batch);

// The home's seals.json, or a given file. Never fails: a missing, unreadable or
// unparsable file (one bad record is enough) is the empty store.
SealStore seal_store_load();
SealStore seal_store_read(const Path& file);

// Writes the whole store (pretty JSON, 0600, flushed to disk) under the lock,
// refusing when the file there exists but does not read: a save over it would
// drop every seal it holds.
std::expected<void, WholeFileError> seal_store_save(const SealStore& store);
std::expected<void, WholeFileError> seal_store_write(const SealStore& store, const Path& file);
// Load, change and save under the process's seal-store lock and the lock file
// (the one for every writer: the ceremony's mint and the feed's inserts).
// `change` answers whether to save; an unreadable file is refused before it runs.
std::expected<void, WholeFileError> seal_store_update(const std::function<bool(SealStore&)>& change);
std::expected<void, WholeFileError> seal_store_update_at(const Path& file,
                                                         const std::function<bool(SealStore&)>& change);
// How seals.json reads and writes, for callers that hold its lock themselves.
const WholeFileFormat<SealStore>& seal_store_format();
// The process's seal-store lock, for a writer that changes seals.json and
// enrollments.json under their lock files itself: taken first, then the lock
// file of seals.json, then that of enrollments.json. seal_store_update(_at) and
// seal_store_save take it on their own; never call them while holding it.
std::unique_lock<std::mutex> seal_store_lock();

// The first record with exactly this token.
const SealRecord* seal_store_find(const SealStore& store, std::string_view token);
// A record from elsewhere: appended when its token is new; AlreadyPresent when an
// equal record holds the token; Conflict when another one does, which stays.
SealInsertOutcome seal_store_insert(SealStore& store, SealRecord record);

// Checks the content and the minter, draws a token no record holds, appends the
// record and returns it. Nothing is written: saving is the caller's step.
std::expected<SealRecord, SealMintError> seal_mint(SealStore& store, std::string_view content,
                                                   std::string_view minter, std::string_view ceremony_kind,
                                                   std::uint64_t minted_at,
                                                   std::optional<std::string> signature,
                                                   const SealByteSource& bytes = seal_random_batch);
std::expected<SealRecord, SealMintError> seal_mint_fido2(SealStore& store, std::string_view content,
                                                         std::string_view minter, std::uint64_t minted_at,
                                                         std::string signature);
std::expected<SealRecord, SealMintError> seal_mint_unsigned(SealStore& store, std::string_view content,
                                                            std::string_view minter,
                                                            std::string_view ceremony_kind,
                                                            std::uint64_t minted_at);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string seal_content_hash(std::string_view content);
// The label, the hash, the minter and the mint time in decimal: four lines, each
// ended by one line feed.
std::string seal_signing_payload(std::string_view content_hash, std::string_view minter,
                                 std::uint64_t minted_at);
// 8 to 10 bytes, every one a symbol of SEAL_TOKEN_ALPHABET (no trimming, no case folding).
bool is_seal_token(std::string_view text);
// The subnet part of the record's minter; none when it has none or does not parse.
std::optional<std::string> seal_minter_subnet(const SealRecord& record);

}  // namespace vyn::store
