#include "vyn/store/spool_keep.hpp"

#include "vyn/sys/file.hpp"

namespace vyn::store {

SpoolValue<Database*> SpoolKeep::open(const std::filesystem::path& dir) {
    if (db_ && dir == dir_)
        if (auto stamp = sys::file_stamp(dir / spool_db_name); stamp && stamp->dev == dev_ && stamp->ino == ino_)
            return &*db_;
    drop();
    // Read before the open: a file swapped in between leaves the kept
    // connection on a file the name no longer stands for, and the next open
    // sees it and opens again. A spool the open makes is opened again next
    // time the same way, then kept.
    const auto stamp = sys::file_stamp(dir / spool_db_name);
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    dir_ = dir;
    if (stamp) {
        dev_ = stamp->dev;
        ino_ = stamp->ino;
    }
    db_.emplace(std::move(*db));
    return &*db_;
}

void SpoolKeep::drop() {
    db_.reset();
    dir_.clear();
    dev_ = ino_ = 0;
}

}  // namespace vyn::store
