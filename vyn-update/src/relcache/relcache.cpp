/*
 * Keeps the staged update, its docs archive and the record of what was applied as files under one
 * cache directory. Storing an update writes the artifact files first and release.json last;
 * loading starts from release.json and reports an update only if an artifact file it calls for
 * exists. The same release.json serves a single release with artifact.bin and a set with files
 * under artifacts, and the metadata inside decides which it is. Loading parses the metadata but
 * verifies no signature or digest.
 */
#include "vyn/update/relcache/relcache.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/update/relcache/relcache_ops.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::update {

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

fs::path release_json_path(const CachePath& cache) { return cache / "release.json"; }
fs::path single_artifact_path(const CachePath& cache) { return cache / "artifact.bin"; }
fs::path platform_json_path(const CachePath& cache) { return cache / "platform.json"; }
fs::path applied_json_path(const CachePath& cache) { return cache / "applied.json"; }
fs::path outcome_json_path(const CachePath& cache) { return cache / "last-outcome.json"; }
fs::path applied_state_path(const CachePath& cache) { return cache / "applied-state.json"; }

// The error_code overload reports trouble without throwing, and a path that cannot be examined
// counts as absent.
bool relcache_file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. That, a
// failed read and a document that is not an object all give an empty result, which callers cannot
// tell apart.
std::optional<OJson> relcache_read_json(const fs::path& path) {
    auto text = store::read_document(path);
    if (!text) return std::nullopt;
    auto doc = OJson::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// Taking an optional lets a read and a lookup be chained in one expression. The member is returned
// as a copy, because callers pass a temporary document that is gone after the call.
std::optional<OJson> relcache_member(const std::optional<OJson>& doc, const char* key) {
    if (!doc) return std::nullopt;
    auto it = doc->find(key);
    if (it == doc->end()) return std::nullopt;
    return *it;
}

// The metadata text is parsed afresh because set_metadata is filled only for a set. Version,
// channel and product_version stand at the top level in both kinds, so one lookup serves both.
std::optional<OJson> relcache_metadata_doc(const StagedRelease& staged) {
    auto doc = OJson::parse(staged.metadata_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::expected<std::string, store::IoError> relcache_read_bytes(const fs::path& path) {
    auto bytes = sys::read_file_bounded(path, proto::limits::release_asset_bytes);
    if (!bytes) return std::unexpected(store::IoError::system(bytes.error()));
    return std::move(*bytes);
}

store::IoResult<void> relcache_write(const CachePath& cache, const fs::path& path, std::string_view text) {
    if (auto made = store::create_private_dirs(cache); !made) return made;
    return store::atomic_write(path, text, false);
}

// Removing a file that does not exist is no error, and other failures are dropped, so clean-up
// does not stop a store.
void relcache_remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// ---- the applied record ----

std::string applied_record_write(const AppliedRecord& record) {
    // Each alternative writes its own phase text, and applied_record_read knows exactly these
    // three, so a new alternative needs a branch in both functions. The last else stands for
    // RolledBack and would also catch a new type that has the same members. Insertion order is
    // kept, so phase comes first in the text.
    OJson j = OJson::object();
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, AppliedPending>) {
                j["phase"] = "applied-pending";
                j["version"] = r.version;
                j["rollback_binary"] = r.rollback_binary;
                j["candidate_started_ms"] = r.candidate_started_ms;
                // A missing prior version is written as null, which the reader treats like an
                // absent key. Wrapping both arms in OJson gives the conditional one type.
                j["prior_version"] = r.prior_version ? OJson(*r.prior_version) : OJson(nullptr);
            } else if constexpr (std::is_same_v<R, AppliedDone>) {
                j["phase"] = "applied";
                j["version"] = r.version;
            } else {
                j["phase"] = "rolled-back";
                j["quarantine_version"] = r.quarantine_version;
                j["running_version"] = r.running_version;
                j["rollback_binary"] = r.rollback_binary;
            }
        },
        record);
    // A path that is not UTF-8 is written with replacement characters.
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::optional<AppliedRecord> applied_record_read(std::string_view text) {
    static constexpr std::array<std::string_view, 8> fields{
        "phase",           "version",          "rollback_binary",    "candidate_started_ms",
        "prior_version",   "quarantine_version", "running_version", "rollback_binary"};
    const std::array<store::ListedKeys, 1> listed{
        store::ListedKeys{"", std::vector<std::string_view>(fields.begin(), fields.end())}};
    // A listed key that occurs twice makes the parse fail, so a record with two phases is refused
    // instead of being read by its later one.
    auto doc = store::parse_stored_json_listed(text, listed);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto& j = *doc;
    // The member is copied into an OJson because that is the type json_value_u64 takes. A negative
    // number, a fraction or a quoted number gives an empty result.
    auto u64 = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        return json_value_u64(OJson(*it));
    };
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto phase = text_of("phase");
    if (!phase) return std::nullopt;
    if (*phase == "applied-pending") {
        auto version = u64("version");
        auto rollback = text_of("rollback_binary");
        auto started = u64("candidate_started_ms");
        if (!version || !rollback || !started) return std::nullopt;
        std::optional<std::uint64_t> prior;
        // Absent and null both mean that there is no prior version. A value that is present but
        // unusable refuses the whole record: null gives an AppliedPending with an empty prior,
        // while the text "7" gives no record at all.
        if (auto it = j.find("prior_version"); it != j.end() && !it->is_null()) {
            prior = json_value_u64(OJson(*it));
            if (!prior) return std::nullopt;
        }
        return AppliedPending{*version, *rollback, *started, prior};
    }
    if (*phase == "applied") {
        auto version = u64("version");
        if (!version) return std::nullopt;
        return AppliedDone{*version};
    }
    if (*phase == "rolled-back") {
        auto quarantine = u64("quarantine_version");
        auto running = u64("running_version");
        auto rollback = text_of("rollback_binary");
        if (!quarantine || !running || !rollback) return std::nullopt;
        return RolledBack{*quarantine, *running, *rollback};
    }
    // An unknown phase gives the same empty result as a damaged record.
    return std::nullopt;
}

// ---- reads ----

std::optional<StagedRelease> relcache_load_staged(const CachePath& cache) {
    auto text = store::read_document(release_json_path(cache));
    if (!text) return std::nullopt;
    // Both wrappers have the same two fields.
    auto wrapper = signed_update_set_read(*text);
    if (!wrapper) return std::nullopt;
    StagedRelease staged;
    staged.metadata_json = wrapper->metadata_json;
    staged.signature_hex = wrapper->signature_hex;
    // The kind is not stored, so the metadata is first tried as a set and taken as a single
    // release only when that fails. Metadata that reads as a set does not fall back to
    // artifact.bin. One existing artifact file is enough for the set to count as staged, so the
    // file for a given platform may still be missing and its later read can fail.
    if (auto set = update_set_metadata_read(staged.metadata_json)) {
        for (const auto& [name, entry] : set->artifacts) {
            (void)entry;
            if (relcache_file_exists(relcache_artifact_path(cache, name))) {
                staged.kind = StagedRelease::Kind::Set;
                // The loop is walking the map that is moved from here, so the return has to follow
                // at once.
                staged.set_metadata = std::move(*set);
                return staged;
            }
        }
        return std::nullopt;
    }
    if (!relcache_file_exists(single_artifact_path(cache))) return std::nullopt;
    staged.kind = StagedRelease::Kind::Single;
    return staged;
}

std::optional<std::uint64_t> staged_version(const StagedRelease& staged) {
    auto v = relcache_member(relcache_metadata_doc(staged), "version");
    return v ? json_value_u64(*v) : std::nullopt;
}

std::optional<std::string> staged_channel(const StagedRelease& staged) {
    auto v = relcache_member(relcache_metadata_doc(staged), "channel");
    return v ? json_value_text(*v) : std::nullopt;
}

std::optional<std::string> staged_product_version(const StagedRelease& staged) {
    auto v = relcache_member(relcache_metadata_doc(staged), "product_version");
    return v ? json_value_text(*v) : std::nullopt;
}

std::optional<std::uint64_t> relcache_staged_version(const CachePath& cache) {
    auto staged = relcache_load_staged(cache);
    return staged ? staged_version(*staged) : std::nullopt;
}

std::optional<std::string> relcache_staged_summary(const CachePath& cache) {
    auto staged = relcache_load_staged(cache);
    return staged ? staged_channel(*staged) : std::nullopt;
}

// This number comes from applied.json, while the phase record lives in applied-state.json. Each is
// written by its own function, so a caller that needs both in step has to record both.
std::optional<std::uint64_t> relcache_applied_version(const CachePath& cache) {
    auto v = relcache_member(relcache_read_json(applied_json_path(cache)), "version");
    return v ? json_value_u64(*v) : std::nullopt;
}

std::optional<std::string> relcache_staged_platform(const CachePath& cache) {
    auto v = relcache_member(relcache_read_json(platform_json_path(cache)), "platform");
    return v ? json_value_text(*v) : std::nullopt;
}

std::optional<std::string> relcache_last_outcome(const CachePath& cache) {
    auto v = relcache_member(relcache_read_json(outcome_json_path(cache)), "outcome");
    return v ? json_value_text(*v) : std::nullopt;
}

std::optional<AppliedRecord> relcache_applied_state(const CachePath& cache) {
    auto text = store::read_document(applied_state_path(cache));
    if (!text) return std::nullopt;
    return applied_record_read(*text);
}

std::expected<std::string, store::IoError> relcache_single_artifact(const CachePath& cache) {
    return relcache_read_bytes(single_artifact_path(cache));
}

std::expected<std::string, store::IoError> relcache_artifact_for_platform(const CachePath& cache,
                                                                          std::string_view triple) {
    auto staged = relcache_load_staged(cache);
    if (!staged)
        return std::unexpected(store::IoError::with_text(std::errc::no_such_file_or_directory,
                                                         "no complete staged update"));
    // A single release has one executable and the triple is ignored. For a set the triple picks
    // the file name, and a missing file surfaces as a read error.
    if (staged->kind == StagedRelease::Kind::Single) return relcache_single_artifact(cache);
    return relcache_read_bytes(relcache_artifact_path(cache, triple));
}

std::optional<std::string> relcache_staged_artifact_hash(const CachePath& cache, std::uint64_t version) {
    auto staged = relcache_load_staged(cache);
    // An empty optional compares unequal to any number, so metadata without a usable version also
    // ends here. If version 6 is staged and 5 is asked for, the result is empty and not the hash
    // of another release.
    if (!staged || staged_version(*staged) != version) return std::nullopt;
    if (staged->kind == StagedRelease::Kind::Set) {
        // The hash is the one the metadata states for the platform of this build; it is not
        // computed from the cached file. Lowercasing lets callers compare hex digests without
        // regard to case.
        const auto* entry = platform_artifact_entry(staged->set_metadata.artifacts);
        if (!entry) return std::nullopt;
        return text_to_ascii_lowercase(entry->artifact_sha256);
    }
    auto v = relcache_member(relcache_metadata_doc(*staged), "artifact_sha256");
    auto digest = v ? json_value_text(*v) : std::nullopt;
    if (!digest) return std::nullopt;
    return text_to_ascii_lowercase(*digest);
}

// ---- stores ----

store::IoResult<void> relcache_store_staged(const CachePath& cache, const SignedUpdateSet& set,
                                            const std::map<std::string, std::string>& artifacts) {
    if (auto made = store::create_private_dirs(cache / "artifacts"); !made) return made;
    // A stale single release must not outlive the new set.
    relcache_remove_quietly(single_artifact_path(cache));
    relcache_remove_quietly(platform_json_path(cache));
    // Artifacts are written before release.json, and the first failure ends the store, so new
    // metadata does not appear ahead of its files. When a set replaces a single release,
    // artifact.bin is already gone by now: if the store stops here, the old release.json finds no
    // artifact and relcache_load_staged reports nothing staged.
    for (const auto& [name, bytes] : artifacts)
        if (auto wrote = store::atomic_write(relcache_artifact_path(cache, name), bytes, false); !wrote)
            return wrote;
    auto text = signed_update_set_write(set);
    if (!text) return std::unexpected(store::IoError::with_text(std::errc::illegal_byte_sequence, text.error()));
    return store::atomic_write(release_json_path(cache), *text, false);
}

store::IoResult<void> relcache_store_single(const CachePath& cache, const SignedRelease& release,
                                            std::string_view executable) {
    if (auto made = store::create_private_dirs(cache); !made) return made;
    {
        std::error_code ec;
        // Dropping the files of an earlier set first means that its release.json no longer finds
        // an artifact if this store stops halfway. The error is ignored because the loads in this
        // cache code read only artifact.bin once release.json describes a single release.
        fs::remove_all(cache / "artifacts", ec);
    }
    relcache_remove_quietly(platform_json_path(cache));
    if (auto wrote = store::atomic_write(single_artifact_path(cache), executable, false); !wrote) return wrote;
    auto text = signed_release_write(release);
    if (!text) return std::unexpected(store::IoError::with_text(std::errc::illegal_byte_sequence, text.error()));
    return store::atomic_write(release_json_path(cache), *text, false);
}

CachePath relcache_docs_path(const CachePath& cache) { return cache / "docs.tar.gz"; }

// The docs archive is not tied to release.json: storing a new release neither replaces nor removes
// it, so callers have to keep the two in step.
store::IoResult<void> relcache_store_docs(const CachePath& cache, std::string_view bytes) {
    return relcache_write(cache, relcache_docs_path(cache), bytes);
}

std::expected<std::string, store::IoError> relcache_load_docs(const CachePath& cache) {
    return relcache_read_bytes(relcache_docs_path(cache));
}

void relcache_remove_docs(const CachePath& cache) { relcache_remove_quietly(relcache_docs_path(cache)); }

store::IoResult<void> relcache_record_applied_version(const CachePath& cache, std::uint64_t version) {
    OJson j = OJson::object();
    j["version"] = version;
    return relcache_write(cache, applied_json_path(cache), j.dump());
}

store::IoResult<void> relcache_record_outcome(const CachePath& cache, std::string_view outcome) {
    OJson j = OJson::object();
    j["outcome"] = std::string(outcome);
    // The outcome is free text, and replacing invalid UTF-8 keeps dump from throwing on it. The
    // version record above holds only a number and needs no such handling.
    return relcache_write(cache, outcome_json_path(cache), j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// The whole record is replaced, so no field of an earlier phase is carried over.
store::IoResult<void> relcache_record_applied_state(const CachePath& cache, const AppliedRecord& record) {
    return relcache_write(cache, applied_state_path(cache), applied_record_write(record));
}

}  // namespace vyn::update
