// One long-lived caller's connection to a database file, kept from one use to
// the next: a thread that handles one message after another opens the file
// once instead of for each (reading the schema, tuning the connection and
// preparing each statement again). It is handed out again only while the path
// still names the very file it holds open, which also keeps that file's inode
// from being reused: a file removed or made anew is opened afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "vyn/store/sqlite.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

class KeptDatabase {
  public:
    // The kept connection to `file`, or the one `open()` makes, kept in its place.
    template <typename Open>
    std::expected<Database*, SqliteError> get(const std::filesystem::path& file, Open&& open) {
        // Read before the open: a file swapped in between leaves the kept
        // connection on a file the name no longer stands for, and the next
        // call sees it and opens again. A file the open makes is opened
        // again the next time the same way, then kept.
        const auto stamp = sys::file_stamp(file);
        if (db_ && file == file_ && stamp && stamp->dev == dev_ && stamp->ino == ino_) return &*db_;
        drop();
        std::expected<Database, SqliteError> opened = std::forward<Open>(open)();
        if (!opened) return std::unexpected(opened.error());
        file_ = file;
        dev_ = stamp ? stamp->dev : 0;
        ino_ = stamp ? stamp->ino : 0;
        db_.emplace(std::move(*opened));
        return &*db_;
    }
    // Lets the connection go (after a failure on it, say).
    void drop() {
        db_.reset();
        file_.clear();
        dev_ = ino_ = 0;
    }

  private:
    std::filesystem::path file_;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::optional<Database> db_;
};

}  // namespace vyn::store
