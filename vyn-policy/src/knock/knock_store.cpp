/*
 * Reads and writes the knock inbox, one document on disk that is parsed and rendered whole. Loads
 * read the file directly and treat a missing one as an empty inbox, while changes and saves go
 * through the locked helpers with one shared format. Each function ending in _at takes a path, and
 * its sibling looks up the usual path first and hands over to it. Failures come back as text fit
 * to show to a user.
 */
#include "vyn/policy/knock/knock_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "vyn/store/document.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::policy::knock {

namespace {

// Flushed before a save reports success: a peer is answered after the save, and
// a code it spent must stay spent across a power loss.
const store::WholeFileFormat<KnockStore> format{
    .parse = knock_store_parse, .render = knock_store_render, .missing = nullptr, .durable = true};

// The one line for what a locked change ran into.
std::string update_error_text(const store::WholeFileError& e) {
    using Kind = store::WholeFileError::Kind;
    // Both kinds mean the inbox itself could not be understood, so they get the same sentence a
    // failed load gives. Other kinds keep their own text.
    if (e.kind == Kind::Unreadable || e.kind == Kind::Unparsable)
        return KnockStoreError{e.file, e.detail}.text();
    return e.text();
}

}  // namespace

std::string KnockStoreError::text() const {
    return fmt::format(
        "knock inbox at {} could not be read ({}) — pending knocks cannot be listed or answered until it is "
        "repaired",
        path.string(), detail);
}

const store::WholeFileFormat<KnockStore>& knock_store_format() {
    return format;
}

std::expected<KnockStore, KnockStoreError> knock_store_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) {
        // No file yet means no knocks yet; any other read error is reported, so a damaged inbox
        // does not pass for an empty one.
        if (text.error() == std::errc::no_such_file_or_directory) return KnockStore{};
        return std::unexpected(KnockStoreError{path, store::IoError::system(text.error()).text()});
    }
    auto parsed = knock_store_parse(*text);
    if (!parsed) return std::unexpected(KnockStoreError{path, std::move(parsed.error())});
    return std::move(*parsed);
}

std::expected<KnockStore, KnockStoreError> knock_store_load() {
    auto path = store::knocks_path();
    // There is no path to show when the lookup itself fails, so the bare file name stands in for
    // it in the message.
    if (!path) return std::unexpected(KnockStoreError{"knocks.json", path.error().text()});
    return knock_store_load_at(*path);
}

// Drops the error: a failed load and an empty inbox look alike here. Callers that must tell them
// apart need knock_store_load.
KnockStore knock_store_load_or_default() {
    auto loaded = knock_store_load();
    return loaded ? std::move(*loaded) : KnockStore{};
}

// The change runs inside the locked update, on the store handed to it. Loading, editing and then
// saving separately would lose whatever another writer stored in between.
std::expected<void, std::string> knock_store_update_at(const store::Path& path,
                                                       const std::function<bool(KnockStore&)>& change) {
    auto updated = store::locked_update(path, format, change);
    if (!updated) return std::unexpected(update_error_text(updated.error()));
    return {};
}

std::expected<void, std::string> knock_store_update(const std::function<bool(KnockStore&)>& change) {
    auto path = store::knocks_path();
    if (!path) return std::unexpected(path.error().text());
    return knock_store_update_at(*path, change);
}

std::expected<void, std::string> knock_store_save_at(const KnockStore& store, const store::Path& path) {
    auto saved = store::locked_save(path, format, store);
    if (!saved) return std::unexpected(update_error_text(saved.error()));
    return {};
}

std::expected<void, std::string> knock_store_save(const KnockStore& store) {
    auto path = store::knocks_path();
    if (!path) return std::unexpected(path.error().text());
    return knock_store_save_at(store, *path);
}

}  // namespace vyn::policy::knock
