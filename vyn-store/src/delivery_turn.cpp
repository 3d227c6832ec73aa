#include "vyn/store/delivery_turn.hpp"

#include <fmt/format.h>

#include "vyn/store/spool.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view delivery_lock_name = ".delivery.lock";

IoResult<DeliveryTurn> turn(const Path& endpoint_dir, bool exclusive) {
    const Path path = endpoint_dir / std::string(delivery_lock_name);
    auto held = exclusive ? sys::FileLock::acquire(path) : sys::FileLock::acquire_shared(path);
    if (!held)
        return std::unexpected(IoError{held.error(), fmt::format("{}: {}", path.string(), held.error().message())});
    return std::move(*held);
}

}  // namespace

IoResult<DeliveryTurn> delivery_turn_drain(const Path& endpoint_dir) {
    return turn(endpoint_dir, true);
}

IoResult<DeliveryTurn> delivery_turn_direct(const Path& endpoint_dir) {
    return turn(endpoint_dir, false);
}

bool spool_has_waiting_undeferred(const Path& endpoint_dir) {
    const auto kind = sys::entry_kind(endpoint_dir / std::string(spool_db_name), false);
    if (!kind || *kind != sys::EntryKind::File) return false;
    auto pending = spool_count_pending_undeferred(endpoint_dir);
    return pending && *pending > 0;
}

}  // namespace vyn::store
