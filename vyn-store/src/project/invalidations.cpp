/*
 * Uses a directory as a queue of change records, one small JSON file for each. A producer writes
 * the file in a staging directory and renames it into the queue; the consumer lists the queue,
 * decodes and deletes each file, and folds the scopes into one summary. The file system is all
 * that the two sides share, so they may be separate processes.
 */
#include "vyn/store/project/invalidations.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
namespace {

// One record as it is written: the scope word, then the endpoint's members.
struct InvalRecordForm {
    std::string scope;
    // Present for endpoint records only; an endpoint record without it is refused on decoding.
    std::optional<std::string> id;
    std::optional<std::string> cwd;
};

// These words are the stored format. After a change, records still waiting under the old word
// would not decode and would be deleted by the next drain.
constexpr std::string_view inval_word_global = "global";
constexpr std::string_view inval_word_endpoint = "endpoint";

// Tells apart records that one process names within the same clock reading.
std::atomic<std::uint64_t> inval_sequence{0};

}  // namespace
}  // namespace vyn::store

namespace vyn::proto {
// Absent members are left out, so a global record is just {"scope":"global"}.
template <>
struct Codec<store::InvalRecordForm> {
    using R = store::InvalRecordForm;
    static constexpr auto fields = std::tuple{
        field("scope", &R::scope, always, required),
        field("id", &R::id, omitted, default_none),
        field("cwd", &R::cwd, omitted, default_none),
    };
};
}  // namespace vyn::proto

namespace vyn::store {

Path invalidations_dir_under(const Path& home) {
    return index_dir_in(home) / "invalidations";
}

IoResult<Path> invalidations_dir() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return invalidations_dir_under(*home);
}

Path invalidations_staging_dir(const Path& dir) {
    Path staging = dir;
    // A path with a trailing slash has no file name, and appending to it would put ".tmp" inside
    // the queue. Going to the parent strips the slash, so "q/" and "q" both give the sibling
    // "q.tmp".
    if (!staging.has_filename()) staging = staging.parent_path();
    staging += ".tmp";
    return staging;
}

IoResult<std::string> inval_scope_encode(const InvalScope& scope) {
    InvalRecordForm form;
    if (scope.kind == InvalScope::Kind::Global) {
        form.scope = inval_word_global;
    } else {
        form.scope = inval_word_endpoint;
        form.id = scope.id;
        form.cwd = scope.cwd;
    }
    try {
        return proto::encode_record(form).dump();
    } catch (const nlohmann::json::exception& e) {
        // An id or directory that is not UTF-8 cannot be written as JSON.
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
}

// An unknown scope word gives none, just like broken JSON, so the caller need not tell the cases
// apart.
std::optional<InvalScope> inval_scope_decode(std::string_view text) {
    auto doc = proto::json_read<proto::Json>(text);
    if (!doc) return std::nullopt;
    auto form = proto::decode_record<InvalRecordForm>(*doc);
    if (!form) return std::nullopt;
    if (form->scope == inval_word_global) return InvalScope::global();
    if (form->scope == inval_word_endpoint && form->id) return InvalScope::endpoint(*form->id, form->cwd);
    return std::nullopt;
}

std::string projinval_file_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number; zero is used instead.
    const auto ns = since_epoch.count() < 0
                        ? std::uint64_t{0}
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return fmt::format("{}-{}-{}.json", ns, sys::current_pid(), inval_sequence.fetch_add(1));
}

IoResult<void> projinval_write(const Path& dir, const InvalScope& scope) {
    const Path staging = invalidations_staging_dir(dir);
    if (auto made = create_private_dirs(dir); !made) return made;
    if (auto made = create_private_dirs(staging); !made) return made;
    const std::string name = projinval_file_name();
    // Encoding comes before the file is created, so text that cannot be encoded leaves nothing in
    // staging.
    const auto text = inval_scope_encode(scope);
    if (!text) return std::unexpected(text.error());
    const Path staged = staging / name;
    {
        // The inner block ends the life of `fd` before the file is renamed.
        auto fd = sys::create_exclusive(staged, 0600);
        if (!fd) return std::unexpected(IoError::system(fd.error()));
        if (auto wrote = sys::write_all(*fd, *text); !wrote) {
            (void)sys::remove_file(staged);
            return std::unexpected(IoError::system(wrote.error()));
        }
    }
    // The rename makes the record appear whole or not at all.
    if (auto moved = sys::rename_file(staged, dir / name); !moved) {
        (void)sys::remove_file(staged);
        return std::unexpected(IoError::system(moved.error()));
    }
    return {};
}

// Failures are dropped, so recording never disturbs the caller. A lost record delays the update
// until the writer's periodic rescan.
void projinval_record(const InvalScope& scope) {
    auto dir = invalidations_dir();
    if (!dir) return;
    (void)projinval_write(*dir, scope);
}

// Any entry counts, readable as a record or not. A directory that is missing or cannot be opened
// counts as empty.
bool projinval_pending(const Path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

// Records come back in directory order, which is unspecified; the summary does not depend on it. A
// file that arrives during the walk and is not listed stays for the next drain.
std::vector<InvalScope> projinval_drain(const Path& dir) {
    std::vector<InvalScope> scopes;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return scopes;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const Path entry = it->path();
        if (auto text = sys::read_file_bounded(entry, proto::limits::invalidation_record_bytes)) {
            if (auto scope = inval_scope_decode(*text)) scopes.push_back(std::move(*scope));
        }
        // Taken or not, the record is spent: one that cannot be read never blocks later ones.
        (void)sys::remove_file(entry);
    }
    return scopes;
}

// Repeats collapse: endpoint a with directory /w followed by a without one gives the ids {a} and
// the directories {/w}. A global scope sets only the flag.
InvalSummary projinval_summarize(const std::vector<InvalScope>& scopes) {
    InvalSummary summary;
    for (const auto& scope : scopes) {
        if (scope.kind == InvalScope::Kind::Global) {
            summary.global = true;
            continue;
        }
        summary.endpoint_ids.insert(scope.id);
        if (scope.cwd) summary.cwds.insert(*scope.cwd);
    }
    return summary;
}

}  // namespace vyn::store
