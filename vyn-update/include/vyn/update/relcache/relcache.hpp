// The release cache: `releases` under the home. A verified release waits here
// until it is applied, and the outcome of applying it is recorded here. It is a
// set of files, each replaced atomically, with no lock and no process of its
// own; release.json is written last, so it is the commit point of a stage.
// Nothing here verifies a signature: the fetcher verifies before a store and
// the apply host again before an apply.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/store/io_error.hpp"
#include "vyn/update/release/release_records.hpp"

namespace vyn::update {

using CachePath = std::filesystem::path;

// What is staged: a single release (its executable is artifact.bin) or an
// update set (executables under artifacts/, its metadata already parsed).
struct StagedRelease {
    enum class Kind { Single, Set } kind = Kind::Single;
    std::string metadata_json;
    std::string signature_hex;
    UpdateSetMetadata set_metadata;  // for Set only

    SignedRelease as_release() const { return {metadata_json, signature_hex}; }
    SignedUpdateSet as_update_set() const { return {metadata_json, signature_hex}; }
};

// Where a node stands with an applied update (applied-state.json).
struct AppliedPending {
    std::uint64_t version = 0;  // on trial
    std::string rollback_binary;
    std::uint64_t candidate_started_ms = 0;
    std::optional<std::uint64_t> prior_version;  // applied.json's version at landing
    bool operator==(const AppliedPending&) const = default;
};
struct AppliedDone {
    std::uint64_t version = 0;
    bool operator==(const AppliedDone&) const = default;
};
struct RolledBack {
    std::uint64_t quarantine_version = 0;
    std::uint64_t running_version = 0;
    std::string rollback_binary;
    bool operator==(const RolledBack&) const = default;
};
using AppliedRecord = std::variant<AppliedPending, AppliedDone, RolledBack>;

// {"phase":"applied-pending","version":..,...}: compact, phase first.
std::string applied_record_write(const AppliedRecord& record);
// None for a missing or unknown phase, a missing or mistyped field, or a field
// given twice; members that are not fields are skipped.
std::optional<AppliedRecord> applied_record_read(std::string_view text);

// Reads: every failure is none.
std::optional<StagedRelease> relcache_load_staged(const CachePath& cache);
std::optional<std::uint64_t> relcache_staged_version(const CachePath& cache);
std::optional<std::string> relcache_staged_summary(const CachePath& cache);  // the staged channel
std::optional<std::uint64_t> relcache_applied_version(const CachePath& cache);
std::optional<std::string> relcache_staged_platform(const CachePath& cache);
std::optional<std::string> relcache_last_outcome(const CachePath& cache);
std::optional<AppliedRecord> relcache_applied_state(const CachePath& cache);

// Executables, bounded by limits::release_asset_bytes; the file system's error otherwise.
std::expected<std::string, store::IoError> relcache_single_artifact(const CachePath& cache);
// For a set the triple's file, for a single artifact.bin whatever the triple;
// "no complete staged update" when nothing complete is staged.
std::expected<std::string, store::IoError> relcache_artifact_for_platform(const CachePath& cache,
                                                                          std::string_view triple);
// The expected SHA-256 (lower case) of this build's executable when `version` is staged.
std::optional<std::string> relcache_staged_artifact_hash(const CachePath& cache, std::uint64_t version);

std::optional<std::uint64_t> staged_version(const StagedRelease& staged);
std::optional<std::string> staged_channel(const StagedRelease& staged);
std::optional<std::string> staged_product_version(const StagedRelease& staged);

// Stores. release.json is always the last file written.
store::IoResult<void> relcache_store_staged(const CachePath& cache, const SignedUpdateSet& set,
                                            const std::map<std::string, std::string>& artifacts);
store::IoResult<void> relcache_store_single(const CachePath& cache, const SignedRelease& release,
                                            std::string_view executable);
store::IoResult<void> relcache_store_docs(const CachePath& cache, std::string_view bytes);
std::expected<std::string, store::IoError> relcache_load_docs(const CachePath& cache);
CachePath relcache_docs_path(const CachePath& cache);
void relcache_remove_docs(const CachePath& cache);

store::IoResult<void> relcache_record_applied_version(const CachePath& cache, std::uint64_t version);
store::IoResult<void> relcache_record_outcome(const CachePath& cache, std::string_view outcome);
store::IoResult<void> relcache_record_applied_state(const CachePath& cache, const AppliedRecord& record);

}  // namespace vyn::update
