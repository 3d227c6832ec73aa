// One whole-file store's parsed copy, kept from one use to the next by a
// long-lived reader (the brain's message receiver reads the access rules, the
// roster and the subnets for every message): the file is read and parsed again
// only once the path no longer names the very file the copy came from, or that
// file's size or modification time has changed. The file the copy came from is
// held open, which keeps its inode from being given to a file made later, and
// every writer of these stores replaces them by rename: a change to the store
// always gives the name another file. Safe to share between threads.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/fd_stamp.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

template <typename T>
class KeptDocument {
  public:
    // What `load(file)` gives, from the copy while the file is the one it came from.
    template <typename Load>
    T get(const std::filesystem::path& file, Load&& load) {
        std::lock_guard lock(mu_);
        if (held_ && file == file_)
            if (auto now = sys::file_stamp(file); now && *now == stamp_) return *held_;
        held_.reset();
        fd_.reset();
        // Opened before the load reads: the copy is kept only when the file
        // held open is the one the name stands for once the load has read,
        // unchanged, so a file swapped in at any point of the read is read
        // again at the next use.
        auto fd = sys::open_read(file);
        T value = std::forward<Load>(load)(file);
        if (!fd) return value;
        auto read = sys::file_stamp(*fd);
        auto after = sys::file_stamp(file);
        if (!read || !after || *read != *after) return value;
        file_ = file;
        stamp_ = *read;
        fd_.emplace(std::move(*fd));
        held_.emplace(value);
        return value;
    }

  private:
    std::mutex mu_;
    std::filesystem::path file_;
    sys::FileStamp stamp_;
    std::optional<sys::Fd> fd_;
    std::optional<T> held_;
};

}  // namespace vyn::store
