// Release verification: nothing downloaded, offered by a peer, served on the
// LAN or staged is used until it passes here. A trust (built-in keys, the
// node's release-keys.json, the pinned channel, the version a candidate must
// exceed, the clock) checks a signed wrapper in a fixed order, and the
// verified metadata then checks each executable or bundle by its digest. The
// checks read bytes and never run them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/update/release/release_records.hpp"

namespace vyn::update {

// The one error of verification.
struct ReleaseVerifyError {
    enum class Kind {
        Malformed,   // `text`
        UnknownKey,  // `text`: the key id
        RevokedKey,  // `text`: the key id
        BadSignature,
        ChannelMismatch,        // `pinned`, `got`
        Expired,                // `now_ms`, `expires_at_ms`
        Rollback,               // `current`, `candidate`
        ArtifactMismatch,       // `signed_digest` (as written), `actual`
        NoArtifactForPlatform,  // `text`: the platform asked for
    } kind = Kind::Malformed;
    std::string text;
    std::string pinned, got;
    std::uint64_t now_ms = 0, expires_at_ms = 0;
    std::uint64_t current = 0, candidate = 0;
    std::string signed_digest, actual;

    static ReleaseVerifyError malformed(std::string text) { return of(Kind::Malformed, std::move(text)); }
    static ReleaseVerifyError of(Kind kind, std::string text = {}) {
        ReleaseVerifyError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }

    // "malformed release: {text}", "release metadata expired ({now_ms} > {expires_at_ms})", ...
    std::string message() const;
    // `Expired { now_ms: 11, expires_at_ms: 10 }`, `UnknownKey("k9")`, `BadSignature`
    std::string debug() const;
    bool operator==(const ReleaseVerifyError&) const = default;
};

using ReleaseKey = proto::NodePublicKey;

// One entry of the built-in key table.
struct BuiltinReleaseKey {
    std::string_view id;
    std::string_view public_key_hex;
};

// This build's table: the primary, then the recovery key, each present only
// when the build was configured with it (VYN_RELEASE_KEY_{PRIMARY,RECOVERY}_{ID,HEX}).
// Empty by default: no key is built in unless a release build names one.
std::span<const BuiltinReleaseKey> builtin_release_keys();

struct ReleaseTrust {
    std::string channel;                     // the pinned channel
    std::map<std::string, ReleaseKey> keys;  // the trusted signers by id
    std::set<std::string> revoked;
    std::uint64_t current_version = 0;  // a candidate must exceed it
    std::uint64_t now_ms = 0;           // 0 turns the expiry check off
};

// The built-in keys, then the file's keys by ascending id (a file key
// replaces a built-in one of the same id), the file's revoked ids and channel
// ("stable" when it has none). A key that does not parse is skipped with one
// "RELEASE_KEY_BAD:builtin:{id} — skipped (not a valid key)" or
// "RELEASE_KEY_BAD:{id} — ..." line on the sink (standard error by default).
ReleaseTrust release_trust_build(std::span<const BuiltinReleaseKey> builtins, const ReleaseKeysFile& file,
                                 std::uint64_t current_version, std::uint64_t now_ms,
                                 proto::Sink& diagnostics);
ReleaseTrust release_trust_build(std::span<const BuiltinReleaseKey> builtins, const ReleaseKeysFile& file,
                                 std::uint64_t current_version, std::uint64_t now_ms);

// Reads the keys file afresh (one that is missing, unreadable or no keys file
// counts as empty, silently) and builds the trust on this build's table.
ReleaseTrust release_keys_load_or_pinned(const store::Path& path, std::uint64_t current_version,
                                         std::uint64_t now_ms);
// The same for release-keys.json in the identity directory.
ReleaseTrust release_keys_load(std::uint64_t current_version, std::uint64_t now_ms);
// The same on any table and sink.
ReleaseTrust release_keys_load_with(const store::Path& path, std::span<const BuiltinReleaseKey> builtins,
                                    std::uint64_t current_version, std::uint64_t now_ms,
                                    proto::Sink& diagnostics);

// Hex as release keys and signatures are written: the bytes, or "hex length 3
// is odd" / "non-hex byte 0x7a".
std::expected<std::vector<std::uint8_t>, std::string> release_hex_decode(std::string_view text);

// An Ed25519 public key from 64 hex digits. Malformed for bad hex, another
// length ("public key is 31 bytes, want 32") or bytes that are no usable point.
std::expected<ReleaseKey, ReleaseVerifyError> release_key_from_hex(std::string_view text);

// The metadata a wrapper's text holds, or Malformed with the reader's text.
std::expected<ReleaseMetadata, ReleaseVerifyError> release_metadata_parse(std::string_view metadata_json);
std::expected<UpdateSetMetadata, ReleaseVerifyError> update_set_metadata_parse(
    std::string_view metadata_json);

// Pure Ed25519 over the exact bytes: Malformed for bad hex or a length other
// than 64 bytes ("signature is 63 bytes, want 64"), BadSignature for any failure.
std::expected<void, ReleaseVerifyError> release_verify_signature(std::string_view metadata_json,
                                                                 std::string_view signature_hex,
                                                                 const ReleaseKey& key);
std::expected<void, ReleaseVerifyError> release_verify_detached(std::span<const std::uint8_t> message,
                                                                std::string_view signature_hex,
                                                                const ReleaseKey& key);

// A wrapper against a trust, the first failure winning: metadata, revoked id,
// unknown id, signature, channel, expiry (now > expires_at_ms), rollback
// (version not above current_version).
std::expected<ReleaseMetadata, ReleaseVerifyError> release_verify_signed(const SignedRelease& wrapper,
                                                                         const ReleaseTrust& trust);
std::expected<UpdateSetMetadata, ReleaseVerifyError> release_verify_update_set(const SignedUpdateSet& wrapper,
                                                                               const ReleaseTrust& trust);
// Metadata and signature against one key, nothing else (an adapter's own releases).
std::expected<ReleaseMetadata, ReleaseVerifyError> release_verify_signature_only(const SignedRelease& wrapper,
                                                                                 const ReleaseKey& key);

// Digest checks against metadata already verified: the SHA-256 of the bytes
// must equal the signed digest, letter case aside (ArtifactMismatch otherwise).
std::expected<void, ReleaseVerifyError> release_verify_release_digest(
    const ReleaseMetadata& metadata, std::span<const std::uint8_t> executable);
// The set's entry for exactly this platform triple, or NoArtifactForPlatform.
std::expected<UpdateArtifactMetadata, ReleaseVerifyError> release_artifact_for_platform(
    const UpdateSetMetadata& metadata, std::string_view platform);
std::expected<UpdateArtifactMetadata, ReleaseVerifyError> release_verify_artifact_digest(
    const UpdateSetMetadata& metadata, std::string_view platform, std::span<const std::uint8_t> executable);
// Malformed "set carries no docs entry" for a set without documentation.
std::expected<void, ReleaseVerifyError> release_verify_docs_digest(const UpdateSetMetadata& metadata,
                                                                   std::span<const std::uint8_t> bundle);

}  // namespace vyn::update
