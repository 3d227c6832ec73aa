#include "vyn/store/delivery_turn.hpp"

#include <fmt/format.h>

#include "vyn/store/spool.hpp"
#include "vyn/store/sqlite.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view delivery_lock_name = ".delivery.lock";

// What stands at the lock's name instead of a lock file, as a user would
// put it; the open's own error for anything else.
std::string refusal_text(const Path& path, const std::error_code& error) {
    const auto kind = sys::entry_kind(path, false);
    if (kind && *kind == sys::EntryKind::Directory) return fmt::format("{}: a folder, not a lock file", path.string());
    if (kind && *kind == sys::EntryKind::Symlink)
        return fmt::format("{}: a symbolic link, which vyn does not follow there", path.string());
    return fmt::format("{}: {}", path.string(), error.message());
}

IoResult<DeliveryTurn> turn(const Path& endpoint_dir, bool exclusive) {
    const Path path = endpoint_dir / std::string(delivery_lock_name);
    // Opened without following a link and never through one: a link out of
    // the home is refused, not created or locked through.
    auto held = exclusive ? sys::FileLock::acquire(path) : sys::FileLock::acquire_shared(path);
    if (!held) return std::unexpected(IoError{held.error(), refusal_text(path, held.error())});
    return std::move(*held);
}

}  // namespace

IoResult<DeliveryTurn> delivery_turn_drain(const Path& endpoint_dir) {
    return turn(endpoint_dir, true);
}

IoResult<DeliveryTurn> delivery_turn_direct(const Path& endpoint_dir) {
    return turn(endpoint_dir, false);
}

std::optional<std::string> delivery_turn_refusal(const Path& endpoint_dir) {
    const Path path = endpoint_dir / std::string(delivery_lock_name);
    // Looked at, not made: a start or a send that asks writes nothing. A file
    // there, or none (a turn makes it), lets a turn be had.
    const auto kind = sys::entry_kind(path, false);
    if (!kind || *kind == sys::EntryKind::Missing || *kind == sys::EntryKind::File) return std::nullopt;
    // What stands there already is opened as a turn opens it, for its words.
    auto fd = sys::open_no_truncate(path, 0600);
    if (fd) return std::nullopt;
    return refusal_text(path, fd.error());
}

bool spool_has_waiting_undeferred(const Path& endpoint_dir) {
    const Path file = endpoint_dir / std::string(spool_db_name);
    const auto kind = sys::entry_kind(file, false);
    if (!kind || *kind != sys::EntryKind::File) return false;
    // On every send straight into a session: a bare open and one look at the
    // two partial indexes, not the spool's schema upkeep. Whatever cannot be
    // answered so counts as waiting, and the message goes the spool's way.
    auto db = Database::open(file, OpenMode::ReadWrite);
    if (!db) return true;
    if (auto waiting = spool_has_waiting_in(*db)) return *waiting;
    auto pending = spool_count_pending_undeferred(endpoint_dir);
    return !pending || *pending > 0;
}

std::optional<bool> spool_has_waiting_in(Database& spool) {
    auto st = spool.prepare(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE delivered = 0 AND deferred = 0) OR "
        "EXISTS(SELECT 1 FROM messages WHERE held = 1 AND delivered != 0)");
    if (!st) return std::nullopt;
    auto row = st->step();
    return !row || !*row || st->column_int64(0) != 0;
}

}  // namespace vyn::store
