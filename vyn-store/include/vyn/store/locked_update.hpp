// The locked update of the whole-file stores: the command line, the daemon and
// the brain each load, change and save files such as subnet.json, roster.json,
// attachment.json or daemon.json. Every such cycle runs under an exclusive flock
// on "<file>.lock", so two processes never lose one another's change; readers
// take no lock and rely on the atomic replace. A file that exists but cannot be
// read or parsed is never replaced by a save: a stray byte must not destroy what
// the file held (every seed, say), so the save refuses with one line naming it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vyn/store/home.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

// How one store's file reads and writes. Plain function pointers: a format is
// a constant next to its store.
template <class Store>
struct WholeFileFormat {
    // The store a file's text holds, or why the text is no such store.
    std::expected<Store, std::string> (*parse)(std::string_view text) = nullptr;
    // The file's text for a store, or why it cannot be written.
    std::expected<std::string, std::string> (*render)(const Store& store) = nullptr;
    // The store of a file that is not there; Store{} when unset.
    Store (*missing)() = nullptr;
    // Flush the file and its directory before the save reports success.
    bool durable = false;
};

struct WholeFileError {
    enum class Kind {
        Home,        // no home directory could be determined
        Lock,        // the lock file (or the directory for it) cannot be made or locked
        Unreadable,  // the file exists but cannot be read
        Unparsable,  // the file was read but holds no such store
        Serialise,   // the store cannot be written as text
        Write,       // the replace failed
    } kind = Kind::Write;
    Path file;           // the store's file (the lock file for Lock)
    std::string detail;  // the system's or the parser's text
    // One line naming the file, e.g. "/h/identity/subnet.json exists but does not
    // parse (duplicate key "name" in /subnets/0) — fix or remove it; it was left as it is".
    std::string text() const;
};

// The error as its one line, for stores whose callers take text.
inline std::expected<void, std::string> with_error_text(std::expected<void, WholeFileError> r) {
    if (!r) return std::unexpected(r.error().text());
    return {};
}

// "<file>.lock" beside the store's file.
Path store_lock_path(const Path& file);

namespace locked_detail {

// The file's text, nothing for a file that is not there, or Unreadable.
std::expected<std::optional<std::string>, WholeFileError> read_store_text(const Path& file);
// Creates the directory (0700) and takes the lock on "<file>.lock", waiting for it.
std::expected<sys::FileLock, WholeFileError> lock_store_file(const Path& file);
// Replaces the file atomically (0600), durably when asked.
std::expected<void, WholeFileError> write_store_text(const Path& file, std::string_view text, bool durable);

template <class Store>
Store missing_store(const WholeFileFormat<Store>& format) {
    return format.missing ? format.missing() : Store{};
}

}  // namespace locked_detail

// A store loaded under its held lock. The store reads as the format's missing
// store when the file is not there and also when it is unusable, as the
// lenient loads do; save() then refuses. Dropping the value releases the lock.
template <class Store>
class LockedStore {
  public:
    Store& store() { return store_; }
    const Store& store() const { return store_; }
    const Path& file() const { return file_; }
    // Why the file on disk is unusable, when it is.
    const std::optional<WholeFileError>& unusable() const { return unusable_; }

    // Writes the store; refuses, leaving the file byte for byte, when the file
    // was there but unusable at the load.
    std::expected<void, WholeFileError> save() const {
        if (unusable_) return std::unexpected(*unusable_);
        auto text = format_.render(store_);
        if (!text)
            return std::unexpected(WholeFileError{WholeFileError::Kind::Serialise, file_, text.error()});
        return locked_detail::write_store_text(file_, *text, format_.durable);
    }

  private:
    template <class S>
    friend std::expected<LockedStore<S>, WholeFileError> lock_store(const Path& file,
                                                                    const WholeFileFormat<S>& format);
    LockedStore(sys::FileLock lock, Path file, WholeFileFormat<Store> format, Store store,
                std::optional<WholeFileError> unusable)
        : lock_(std::move(lock)),
          file_(std::move(file)),
          format_(format),
          store_(std::move(store)),
          unusable_(std::move(unusable)) {}

    sys::FileLock lock_;
    Path file_;
    WholeFileFormat<Store> format_;
    Store store_;
    std::optional<WholeFileError> unusable_;
};

// Takes the lock beside `file` (creating its directory), then loads the store.
template <class Store>
std::expected<LockedStore<Store>, WholeFileError> lock_store(const Path& file,
                                                             const WholeFileFormat<Store>& format) {
    auto lock = locked_detail::lock_store_file(file);
    if (!lock) return std::unexpected(lock.error());
    std::optional<WholeFileError> unusable;
    Store store = locked_detail::missing_store(format);
    if (auto text = locked_detail::read_store_text(file); !text) {
        unusable = text.error();
    } else if (*text) {
        if (auto parsed = format.parse(**text))
            store = std::move(*parsed);
        else
            unusable = WholeFileError{WholeFileError::Kind::Unparsable, file, parsed.error()};
    }
    return LockedStore<Store>(std::move(*lock), file, format, std::move(store), std::move(unusable));
}

// Lock, load, change, save, release. A change that returns bool says whether to
// save (false: the file is left alone); any other change is always saved. A file
// that is there but unusable is refused before the change runs.
template <class Store, class Change>
std::expected<void, WholeFileError> locked_update(const Path& file, const WholeFileFormat<Store>& format,
                                                  Change&& change) {
    auto held = lock_store(file, format);
    if (!held) return std::unexpected(held.error());
    if (held->unusable()) return std::unexpected(*held->unusable());
    if constexpr (std::is_same_v<std::invoke_result_t<Change&, Store&>, bool>) {
        if (!change(held->store())) return {};
    } else {
        change(held->store());
    }
    return held->save();
}

// Writes a whole store under the lock, refusing over a file that is there but
// unusable.
template <class Store>
std::expected<void, WholeFileError> locked_save(const Path& file, const WholeFileFormat<Store>& format,
                                                const Store& store) {
    return locked_update(file, format, [&](Store& current) { current = store; });
}

// Writes a whole store under the lock whatever the file held: only for a store
// whose content is rebuilt from elsewhere on purpose (attachment.json from
// daemon.json at every daemon start), never for one that holds its own data.
template <class Store>
std::expected<void, WholeFileError> locked_replace(const Path& file, const WholeFileFormat<Store>& format,
                                                   const Store& store) {
    auto lock = locked_detail::lock_store_file(file);
    if (!lock) return std::unexpected(lock.error());
    auto text = format.render(store);
    if (!text) return std::unexpected(WholeFileError{WholeFileError::Kind::Serialise, file, text.error()});
    return locked_detail::write_store_text(file, *text, format.durable);
}

}  // namespace vyn::store
