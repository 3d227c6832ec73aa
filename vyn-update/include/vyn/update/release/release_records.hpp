// The records of a release: the signed wrappers that carry a metadata text and
// its signature, the two metadata shapes (one executable, or a set with one
// executable per platform), and the node's trust configuration
// release-keys.json. The program only reads metadata and keys files; it writes
// wrappers when it stages a release. Verification is release_verify.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vyn::update {

// A metadata text and the hex Ed25519 signature over its exact bytes. The text
// is never serialised again: the signature covers the signer's bytes,
// whitespace and key order included. Which of the two a document holds
// follows from where it came from.
struct SignedRelease {
    std::string metadata_json;  // a ReleaseMetadata
    std::string signature_hex;  // 128 hex digits, either case
    bool operator==(const SignedRelease&) const = default;
};

struct SignedUpdateSet {
    std::string metadata_json;  // an UpdateSetMetadata
    std::string signature_hex;
    bool operator==(const SignedUpdateSet&) const = default;
};

// The compatibility stamps of an executable: what its brain speaks and what its
// broker expects.
struct CompatStamps {
    std::uint32_t brain_ipc_version = 0;
    std::uint32_t broker_resource_abi = 0;
    bool operator==(const CompatStamps&) const = default;
};

// A single release: one executable.
struct ReleaseMetadata {
    std::uint64_t version = 0;        // the rollback guard compares it
    std::string channel;              // must equal the pinned channel exactly
    std::uint64_t expires_at_ms = 0;  // the last valid instant, inclusive
    std::string key_id;               // the signer, by the id trust gives it
    std::string artifact_sha256;      // hex, compared without regard to case
    std::uint32_t brain_ipc_version = 0;
    std::uint32_t broker_resource_abi = 0;
    std::string product_version;  // shown to people; takes no part in checks
    bool operator==(const ReleaseMetadata&) const = default;
};

// One platform's executable within a set.
struct UpdateArtifactMetadata {
    std::string artifact_sha256;
    std::uint32_t brain_ipc_version = 0;
    std::uint32_t broker_resource_abi = 0;
    std::optional<std::string> asset_name;
    bool operator==(const UpdateArtifactMetadata&) const = default;
};

struct UpdateDocsMetadata {
    std::string asset_name;
    std::string sha256;
    bool operator==(const UpdateDocsMetadata&) const = default;
};

// How a set was built; for information only.
struct UpdateSetProvenance {
    std::optional<std::string> git_commit;
    std::optional<bool> git_dirty;
    std::optional<std::string> build_host;
    std::optional<std::uint64_t> build_timestamp_ms;
    bool operator==(const UpdateSetProvenance&) const = default;
};

// An update set: one executable per platform triple.
struct UpdateSetMetadata {
    std::uint64_t version = 0;
    std::string channel;
    std::uint64_t expires_at_ms = 0;
    std::string key_id;
    std::map<std::string, UpdateArtifactMetadata> artifacts;  // ascending byte order; exact lookups
    std::optional<UpdateSetProvenance> provenance;
    std::string product_version;
    std::optional<UpdateDocsMetadata> docs;
    bool operator==(const UpdateSetMetadata&) const = default;
};

// release-keys.json: signers trusted beside the built-in ones, revoked ids and
// the pinned channel ("stable" when absent). Never written by the program.
struct ReleaseKeysFile {
    std::map<std::string, std::string> keys;  // id -> 64 hex digits
    std::set<std::string> revoked;
    std::optional<std::string> channel;
    bool operator==(const ReleaseKeysFile&) const = default;
};

// Reading a record from its JSON text: the record, or the reader's text. A
// listed key given twice is an error, a repeated key of the `keys` or
// `artifacts` map keeps its later value, unknown keys are skipped, and a
// missing optional key reads as absent (as does null, except for the keys
// with a default: `product_version`, `keys`, `revoked`). Texts are kept as given.
std::expected<SignedRelease, std::string> signed_release_read(std::string_view text);
std::expected<SignedUpdateSet, std::string> signed_update_set_read(std::string_view text);
std::expected<ReleaseMetadata, std::string> release_metadata_read(std::string_view text);
std::expected<UpdateSetMetadata, std::string> update_set_metadata_read(std::string_view text);
std::expected<ReleaseKeysFile, std::string> release_keys_file_read(std::string_view text);

// A wrapper as pretty JSON: "{", then `metadata_json` and `signature_hex` on
// lines of their own indented by two spaces, then "}". Fails only for texts
// that are not UTF-8.
std::expected<std::string, std::string> signed_release_write(const SignedRelease& wrapper);
std::expected<std::string, std::string> signed_update_set_write(const SignedUpdateSet& wrapper);

// `ReleaseMetadata { version: 3, channel: "stable", ..., product_version: "" }`.
std::string release_metadata_debug(const ReleaseMetadata& metadata);
// A text between double quotes as the debug forms write it: '"' and '\' get a
// backslash, LF, CR and tab become \n, \r and \t, other control characters \u{7f}.
std::string debug_quoted(std::string_view text);

CompatStamps release_compat_stamps(const ReleaseMetadata& metadata);
CompatStamps artifact_compat_stamps(const UpdateArtifactMetadata& artifact);

}  // namespace vyn::update
