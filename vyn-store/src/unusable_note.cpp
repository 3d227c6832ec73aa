#include "vyn/store/unusable_note.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// Enough for every file of a home; past it the record starts afresh rather than grow.
constexpr std::size_t remembered_notes = 256;

}  // namespace

void note_unusable_once(const Path& file, std::string_view line) {
    static std::mutex lock;
    static std::set<std::string> said;
    std::string key(line);
    if (const auto stamp = sys::file_stamp(file))
        key += fmt::format("\n{}:{}:{}:{}", stamp->dev, stamp->ino, stamp->size, stamp->mtime_ns);
    {
        std::lock_guard hold(lock);
        if (said.size() >= remembered_notes) said.clear();
        if (!said.insert(std::move(key)).second) return;
    }
    (void)proto::emit_line(line);
}

}  // namespace vyn::store
