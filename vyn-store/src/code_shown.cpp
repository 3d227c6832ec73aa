/*
 * Uses the modification time of an empty file as the record of a moment: marking rewrites the
 * file, and reading converts its stamp to a system_clock time.
 */
#include "vyn/store/code_shown.hpp"

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

Path code_shown_path_in(const Path& home) {
    return identity_dir_in(home) / "code-shown";
}

IoResult<void> code_shown_mark(const Path& path) {
    return write_atomic(path, "");
}

std::optional<std::chrono::system_clock::time_point> code_shown_at(const Path& path) {
    auto stamp = sys::file_stamp(path);
    if (!stamp) return std::nullopt;
    // The cast drops whatever is finer than the clock's own tick.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->mtime_ns)));
}

}  // namespace vyn::store
