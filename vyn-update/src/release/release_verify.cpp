/*
 * Decides whether a signed release or update set is acceptable, and builds the trust record (keys,
 * revoked ids, channel, version, time) it is judged against. The load functions end in
 * release_trust_build, which puts built-in and file keys through the same decoder. A signed
 * wrapper is parsed first, because the key id sits inside its metadata, and then goes through
 * verify_wrapper with that trust. Executable and docs bytes are no part of that step: the digest
 * functions hash them separately against the metadata. Failures travel as ReleaseVerifyError
 * values, while a bad key is reported on a sink and skipped.
 */
#include "vyn/update/release/release_verify.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::update {

namespace {

using Kind = ReleaseVerifyError::Kind;

// These names open the debug() text, which tests compare literally. There is no default label: the
// last kind breaks out to the final return, so a compiler can still warn about an enumerator
// without a case, and every path returns a value.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Malformed:
            return "Malformed";
        case Kind::UnknownKey:
            return "UnknownKey";
        case Kind::RevokedKey:
            return "RevokedKey";
        case Kind::BadSignature:
            return "BadSignature";
        case Kind::ChannelMismatch:
            return "ChannelMismatch";
        case Kind::Expired:
            return "Expired";
        case Kind::Rollback:
            return "Rollback";
        case Kind::ArtifactMismatch:
            return "ArtifactMismatch";
        case Kind::NoArtifactForPlatform:
            break;
    }
    return "NoArtifactForPlatform";
}

// Changes only A to Z and ignores the locale, so bytes outside ASCII pass through as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// Only the signed side is lowered, so the comparison counts on sha256_hex writing lower-case
// digits: a signed "BA78..." then equals an actual "ba78...". The signed text gets no length or
// hex check of its own; an empty or garbled one cannot equal a full digest and ends as
// ArtifactMismatch.
std::expected<void, ReleaseVerifyError> digest_matches(std::string_view signed_digest,
                                                       std::span<const std::uint8_t> bytes) {
    std::string actual = proto::sha256_hex(bytes);
    if (ascii_lower(signed_digest) == actual) return {};
    ReleaseVerifyError e = ReleaseVerifyError::of(Kind::ArtifactMismatch);
    // The error keeps the signed text as the metadata spelled it, not the lowered copy that was
    // compared.
    e.signed_digest = std::string(signed_digest);
    e.actual = std::move(actual);
    return std::unexpected(std::move(e));
}

// The checks a signed record of either shape goes through after its metadata
// has been read, in their order.
template <class Metadata>
std::expected<Metadata, ReleaseVerifyError> verify_wrapper(Metadata metadata, std::string_view metadata_json,
                                                           std::string_view signature_hex,
                                                           const ReleaseTrust& trust) {
    // Revocation comes before the lookup because the trust's key map may still hold a key under a
    // revoked id. An id that is revoked and has no key at all also answers RevokedKey, not
    // UnknownKey.
    if (trust.revoked.contains(metadata.key_id))
        return std::unexpected(ReleaseVerifyError::of(Kind::RevokedKey, metadata.key_id));
    auto key = trust.keys.find(metadata.key_id);
    if (key == trust.keys.end())
        return std::unexpected(ReleaseVerifyError::of(Kind::UnknownKey, metadata.key_id));
    // Until this passes, the parsed fields are unproven claims, used only to pick a key. Channel,
    // expiry and version are judged after it, so their errors describe values that were really
    // signed.
    if (auto sig = release_verify_signature(metadata_json, signature_hex, key->second); !sig)
        return std::unexpected(std::move(sig.error()));
    if (metadata.channel != trust.channel) {
        ReleaseVerifyError e = ReleaseVerifyError::of(Kind::ChannelMismatch);
        e.pinned = trust.channel;
        e.got = metadata.channel;
        return std::unexpected(std::move(e));
    }
    // The expiry instant itself is still accepted: with expires_at_ms 1000, a now_ms of 1000
    // passes and 1001 is refused.
    if (trust.now_ms > metadata.expires_at_ms) {
        ReleaseVerifyError e = ReleaseVerifyError::of(Kind::Expired);
        e.now_ms = trust.now_ms;
        e.expires_at_ms = metadata.expires_at_ms;
        return std::unexpected(std::move(e));
    }
    // Equality is refused too, so the current version is not accepted a second time: with current
    // 3, candidate 3 is a Rollback and candidate 4 passes.
    if (metadata.version <= trust.current_version) {
        ReleaseVerifyError e = ReleaseVerifyError::of(Kind::Rollback);
        e.current = trust.current_version;
        e.candidate = metadata.version;
        return std::unexpected(std::move(e));
    }
    return metadata;
}

// Adds a key under its id, or says on the sink why it was skipped (never the reason).
void trust_key(ReleaseTrust& trust, std::string_view line_id, std::string_view id, std::string_view hex,
               proto::Sink& diagnostics) {
    auto key = release_key_from_hex(hex);
    if (!key) {
        proto::emit_line(diagnostics, fmt::format("RELEASE_KEY_BAD:{} — skipped (not a valid key)", line_id));
        return;
    }
    // Assigns over an earlier entry, so the last valid key for an id wins. A malformed key has
    // already returned above and leaves the earlier one in place.
    trust.keys.insert_or_assign(std::string(id), *key);
}

}  // namespace

// The kind decides which fields mean something: text holds the parse detail, the key id or the
// platform, and the paired fields are filled only for their own kind. A new kind needs its fields
// set where the error is made as well as a case here and in debug().
std::string ReleaseVerifyError::message() const {
    switch (kind) {
        case Kind::Malformed:
            return fmt::format("malformed release: {}", text);
        case Kind::UnknownKey:
            return fmt::format("unknown signing key id {}", text);
        case Kind::RevokedKey:
            return fmt::format("revoked signing key id {}", text);
        case Kind::BadSignature:
            return "signature did not verify";
        case Kind::ChannelMismatch:
            return fmt::format("channel {} does not match pinned {}", got, pinned);
        case Kind::Expired:
            return fmt::format("release metadata expired ({} > {})", now_ms, expires_at_ms);
        case Kind::Rollback:
            return fmt::format("rollback rejected: candidate {} not greater than current {}", candidate,
                               current);
        case Kind::ArtifactMismatch:
            return fmt::format("artifact digest mismatch: signed {}, actual {}", signed_digest, actual);
        case Kind::NoArtifactForPlatform:
            break;
    }
    return fmt::format("no artifact for platform {}", text);
}

// Doubled braces print as single ones, so a refused rollback reads "Rollback { current: 3,
// candidate: 3 }". Strings go through debug_quoted and numbers are printed bare.
std::string ReleaseVerifyError::debug() const {
    const std::string_view name = kind_name(kind);
    switch (kind) {
        case Kind::Malformed:
        case Kind::UnknownKey:
        case Kind::RevokedKey:
            return fmt::format("{}({})", name, debug_quoted(text));
        case Kind::BadSignature:
            return std::string(name);
        case Kind::ChannelMismatch:
            return fmt::format("{} {{ pinned: {}, got: {} }}", name, debug_quoted(pinned), debug_quoted(got));
        case Kind::Expired:
            return fmt::format("{} {{ now_ms: {}, expires_at_ms: {} }}", name, now_ms, expires_at_ms);
        case Kind::Rollback:
            return fmt::format("{} {{ current: {}, candidate: {} }}", name, current, candidate);
        case Kind::ArtifactMismatch:
            return fmt::format("{} {{ signed: {}, actual: {} }}", name, debug_quoted(signed_digest),
                               debug_quoted(actual));
        case Kind::NoArtifactForPlatform:
            break;
    }
    return fmt::format("{} {{ platform: {} }}", name, debug_quoted(text));
}

// The order of the two loops matters: built-in keys go in first, so a valid file key with the same
// id takes the place of the built-in one. On the sink a built-in key is marked "builtin:" before
// its id, while a file key shows the bare id.
ReleaseTrust release_trust_build(std::span<const BuiltinReleaseKey> builtins, const ReleaseKeysFile& file,
                                 std::uint64_t current_version, std::uint64_t now_ms,
                                 proto::Sink& diagnostics) {
    ReleaseTrust trust;
    for (const BuiltinReleaseKey& entry : builtins)
        trust_key(trust, fmt::format("builtin:{}", entry.id), entry.id, entry.public_key_hex, diagnostics);
    // std::map walks its ids in ascending byte order.
    for (const auto& [id, hex] : file.keys)
        trust_key(trust, id, id, hex, diagnostics);
    // Revoked ids are kept as a separate set and not taken out of the key map, so whoever reads
    // trust.keys must consult this set first, as verify_wrapper does.
    trust.revoked = file.revoked;
    // A keys file that names no channel pins the node to "stable".
    trust.channel = file.channel.value_or("stable");
    trust.current_version = current_version;
    trust.now_ms = now_ms;
    return trust;
}

ReleaseTrust release_trust_build(std::span<const BuiltinReleaseKey> builtins, const ReleaseKeysFile& file,
                                 std::uint64_t current_version, std::uint64_t now_ms) {
    proto::StderrSink sink;
    return release_trust_build(builtins, file, current_version, now_ms, sink);
}

ReleaseTrust release_keys_load_with(const store::Path& path, std::span<const BuiltinReleaseKey> builtins,
                                    std::uint64_t current_version, std::uint64_t now_ms,
                                    proto::Sink& diagnostics) {
    ReleaseKeysFile file;
    // Loading has no failure result. When the file cannot be read or parsed, the default
    // ReleaseKeysFile goes on to the build, which then works from the built-in keys alone.
    if (auto text = sys::read_file(path)) {
        if (auto read = release_keys_file_read(*text)) file = std::move(*read);
    }
    return release_trust_build(builtins, file, current_version, now_ms, diagnostics);
}

ReleaseTrust release_keys_load_or_pinned(const store::Path& path, std::uint64_t current_version,
                                         std::uint64_t now_ms) {
    proto::StderrSink sink;
    return release_keys_load_with(path, builtin_release_keys(), current_version, now_ms, sink);
}

ReleaseTrust release_keys_load(std::uint64_t current_version, std::uint64_t now_ms) {
    auto path = store::release_keys_path();
    if (!path) {
        // No home: nothing beyond the built-in keys can be trusted.
        return release_trust_build(builtin_release_keys(), ReleaseKeysFile{}, current_version, now_ms);
    }
    return release_keys_load_or_pinned(*path, current_version, now_ms);
}

// Checks the hex only. The length is left to the callers, which want 32 bytes for a key and 64 for
// a signature, and the decoder's error becomes plain text so that they can wrap it as Malformed.
std::expected<std::vector<std::uint8_t>, std::string> release_hex_decode(std::string_view text) {
    auto bytes = proto::hex_decode_checked(text);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

std::expected<ReleaseKey, ReleaseVerifyError> release_key_from_hex(std::string_view text) {
    auto bytes = release_hex_decode(text);
    if (!bytes) return std::unexpected(ReleaseVerifyError::malformed(std::move(bytes.error())));
    // This must come before the fixed-size span below, which takes the count of 32 on faith: a
    // shorter buffer would be read past its end. In hex the accepted length is 64 digits.
    if (bytes->size() != 32)
        return std::unexpected(
            ReleaseVerifyError::malformed(fmt::format("public key is {} bytes, want 32", bytes->size())));
    // libsodium's point check: a canonical encoding of a point on the curve, as
    // RFC 8032 decodes it, and also not of small order (nor outside the prime-
    // order subgroup). That is a little stricter than the RFC; no real signing
    // key is refused by it, and a small-order key would verify forged signatures.
    auto key = proto::public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    if (!key) return std::unexpected(ReleaseVerifyError::malformed(key.error().text()));
    return *key;
}

std::expected<ReleaseMetadata, ReleaseVerifyError> release_metadata_parse(std::string_view metadata_json) {
    auto metadata = release_metadata_read(metadata_json);
    if (!metadata) return std::unexpected(ReleaseVerifyError::malformed(std::move(metadata.error())));
    return std::move(*metadata);
}

std::expected<UpdateSetMetadata, ReleaseVerifyError> update_set_metadata_parse(
    std::string_view metadata_json) {
    auto metadata = update_set_metadata_read(metadata_json);
    if (!metadata) return std::unexpected(ReleaseVerifyError::malformed(std::move(metadata.error())));
    return std::move(*metadata);
}

// Keeps two failures apart: a signature that is not hex or not 64 bytes long is Malformed, and one
// of the right shape that does not verify is BadSignature. The message is plain bytes, so this
// also serves signed data that is not release metadata.
std::expected<void, ReleaseVerifyError> release_verify_detached(std::span<const std::uint8_t> message,
                                                                std::string_view signature_hex,
                                                                const ReleaseKey& key) {
    auto signature = release_hex_decode(signature_hex);
    if (!signature) return std::unexpected(ReleaseVerifyError::malformed(std::move(signature.error())));
    if (signature->size() != 64)
        return std::unexpected(
            ReleaseVerifyError::malformed(fmt::format("signature is {} bytes, want 64", signature->size())));
    // libsodium's verification is pure Ed25519: it refuses S at or above the
    // group order and compares the encoding of [S]B - [k]A with R (cofactorless).
    // It also refuses an R of small order, which no honest signer produces.
    if (!proto::public_key_verify(key, message, std::span<const std::uint8_t, 64>(signature->data(), 64)))
        return std::unexpected(ReleaseVerifyError::of(Kind::BadSignature));
    return {};
}

// Views the text's own bytes, with no copy and no re-serialising, so spacing and member order
// count. A single newline added after signing makes the signature fail, although the JSON still
// parses to the same values.
std::expected<void, ReleaseVerifyError> release_verify_signature(std::string_view metadata_json,
                                                                 std::string_view signature_hex,
                                                                 const ReleaseKey& key) {
    return release_verify_detached(
        std::span(reinterpret_cast<const std::uint8_t*>(metadata_json.data()), metadata_json.size()),
        signature_hex, key);
}

// Text that does not parse is reported as Malformed whatever its signature, since the key cannot
// be chosen without the key_id inside it. Success covers the metadata only; the program's bytes
// still have to go through release_verify_release_digest.
std::expected<ReleaseMetadata, ReleaseVerifyError> release_verify_signed(const SignedRelease& wrapper,
                                                                         const ReleaseTrust& trust) {
    auto metadata = release_metadata_parse(wrapper.metadata_json);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return verify_wrapper(std::move(*metadata), wrapper.metadata_json, wrapper.signature_hex, trust);
}

// One signature covers the whole artifact map, so a set passes or fails as a unit. No entry is
// compared with its file here; that is left to release_verify_artifact_digest and
// release_verify_docs_digest.
std::expected<UpdateSetMetadata, ReleaseVerifyError> release_verify_update_set(const SignedUpdateSet& wrapper,
                                                                               const ReleaseTrust& trust) {
    auto metadata = update_set_metadata_parse(wrapper.metadata_json);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return verify_wrapper(std::move(*metadata), wrapper.metadata_json, wrapper.signature_hex, trust);
}

// The caller supplies the key, and the metadata's key_id is not compared with it. Revocation,
// channel, expiry and version are not consulted either, so success means only that the text parses
// and that this key signed it.
std::expected<ReleaseMetadata, ReleaseVerifyError> release_verify_signature_only(const SignedRelease& wrapper,
                                                                                 const ReleaseKey& key) {
    auto metadata = release_metadata_parse(wrapper.metadata_json);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (auto sig = release_verify_signature(wrapper.metadata_json, wrapper.signature_hex, key); !sig)
        return std::unexpected(std::move(sig.error()));
    return std::move(*metadata);
}

// Takes the metadata as given and checks no signature, so a match proves no more than the verify
// call the metadata came from.
std::expected<void, ReleaseVerifyError> release_verify_release_digest(
    const ReleaseMetadata& metadata, std::span<const std::uint8_t> executable) {
    return digest_matches(metadata.artifact_sha256, executable);
}

// The platform must equal a map key exactly; there is no case folding and no fallback to a similar
// triple. The entry is returned by value, so it outlives the metadata.
std::expected<UpdateArtifactMetadata, ReleaseVerifyError> release_artifact_for_platform(
    const UpdateSetMetadata& metadata, std::string_view platform) {
    auto it = metadata.artifacts.find(std::string(platform));
    if (it == metadata.artifacts.end())
        return std::unexpected(ReleaseVerifyError::of(Kind::NoArtifactForPlatform, std::string(platform)));
    return it->second;
}

// The lookup runs before any hashing, so a platform without an entry is reported as
// NoArtifactForPlatform even when the bytes would match nothing. On success the caller gets the
// very entry whose digest matched and need not look it up again.
std::expected<UpdateArtifactMetadata, ReleaseVerifyError> release_verify_artifact_digest(
    const UpdateSetMetadata& metadata, std::string_view platform, std::span<const std::uint8_t> executable) {
    auto artifact = release_artifact_for_platform(metadata, platform);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    if (auto match = digest_matches(artifact->artifact_sha256, executable); !match)
        return std::unexpected(std::move(match.error()));
    return std::move(*artifact);
}

std::expected<void, ReleaseVerifyError> release_verify_docs_digest(const UpdateSetMetadata& metadata,
                                                                   std::span<const std::uint8_t> bundle) {
    // The docs entry is optional in a set. Without it there is no digest to compare, so the answer
    // is Malformed and not ArtifactMismatch.
    if (!metadata.docs) return std::unexpected(ReleaseVerifyError::malformed("set carries no docs entry"));
    return digest_matches(metadata.docs->sha256, bundle);
}

}  // namespace vyn::update
