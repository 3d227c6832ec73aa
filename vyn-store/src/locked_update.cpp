#include "vyn/store/locked_update.hpp"

#include <fmt/format.h>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

std::string WholeFileError::text() const {
    const std::string p = file.string();
    switch (kind) {
        case Kind::Home:
            return detail;
        case Kind::Lock:
            return fmt::format("cannot lock {}: {}", p, detail);
        case Kind::Unreadable:
            return fmt::format("cannot read {}: {} — it was left as it is", p, detail);
        case Kind::Unparsable:
            return fmt::format("{} exists but does not parse ({}) — fix or remove it; it was left as it is",
                               p, detail);
        case Kind::Serialise:
            return fmt::format("cannot write {} as JSON: {}", p, detail);
        case Kind::Write:
            break;
    }
    return fmt::format("cannot write {}: {}", p, detail);
}

Path store_lock_path(const Path& file) {
    Path lock = file;
    lock += ".lock";
    return lock;
}

namespace {

// A refusal of the no-follow read that a link at the name made.
bool is_link_refusal(std::error_code ec, const Path& file) {
    if (!sys::is_not_regular(ec)) return false;
    auto kind = sys::entry_kind(file, false);
    return kind && *kind == sys::EntryKind::Symlink;
}

std::string link_target_text(const Path& file) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(file, ec);
    return ec ? std::string("?") : target.string();
}

}  // namespace

namespace locked_detail {

std::expected<std::optional<std::string>, WholeFileError> read_store_text(const Path& file) {
    // Never through a link: the save replaces the name, so what a link points
    // at is not the store, and none of its bytes may reach a parse error.
    auto text = store::read_own_document(file);
    if (text) return std::optional<std::string>(std::move(*text));
    if (is_link_refusal(text.error(), file)) {
        std::error_code ec;
        const bool dangling = !std::filesystem::exists(std::filesystem::status(file, ec));
        return std::unexpected(WholeFileError{
            WholeFileError::Kind::Unreadable, file,
            dangling ? fmt::format("a symbolic link to {}, which does not exist", link_target_text(file))
                     : fmt::format("a symbolic link to {}, which vyn does not follow there", link_target_text(file))});
    }
    // ENOTDIR: a parent is a plain file, so the store cannot be there either.
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory) {
        // A link whose target is gone is no missing store: something stands
        // at the name, and taking it for nothing would drop what was meant.
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
            const auto target = std::filesystem::read_symlink(file, ec);
            return std::unexpected(WholeFileError{
                WholeFileError::Kind::Unreadable, file,
                fmt::format("a symbolic link to {}, which does not exist", ec ? std::string("?") : target.string())});
        }
        return std::optional<std::string>();
    }
    return std::unexpected(
        WholeFileError{WholeFileError::Kind::Unreadable, file, IoError::system(text.error()).text()});
}

std::expected<sys::FileLock, WholeFileError> lock_store_file(const Path& file) {
    if (Path dir = file.parent_path(); !dir.empty()) {
        if (auto made = create_private_dirs(dir); !made)
            return std::unexpected(WholeFileError{WholeFileError::Kind::Lock, dir, made.error().text()});
    }
    Path lock_path = store_lock_path(file);
    auto lock = sys::FileLock::acquire(lock_path);
    if (!lock)
        return std::unexpected(
            WholeFileError{WholeFileError::Kind::Lock, lock_path, IoError::system(lock.error()).text()});
    return std::move(*lock);
}

std::expected<void, WholeFileError> write_store_text(const Path& file, std::string_view text, bool durable) {
    if (auto written = atomic_write(file, text, durable); !written)
        return std::unexpected(WholeFileError{WholeFileError::Kind::Write, file, written.error().text()});
    return {};
}

}  // namespace locked_detail

}  // namespace vyn::store
