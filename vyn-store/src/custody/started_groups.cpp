#include "vyn/store/custody/started_groups.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

template <typename T>
std::optional<T> number_of(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A link there must not carry the daemon's deletes and writes out of the
// home; a file or a FIFO there only makes every record fail.
bool groups_dir_is(const Path& dir, bool may_be_missing) {
    auto kind = sys::entry_kind(dir, false);
    return kind && (*kind == sys::EntryKind::Directory || (may_be_missing && *kind == sys::EntryKind::Missing));
}

// What a special file at the name is, in the words a user would use.
std::string_view special_kind(const Path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_fifo(status)) return "a FIFO";
    if (std::filesystem::is_socket(status)) return "a socket";
    if (std::filesystem::is_block_file(status) || std::filesystem::is_character_file(status)) return "a device";
    return "something else";
}

}  // namespace

Path started_groups_dir_in(const Path& home) {
    return home / "daemon-groups";
}

std::optional<std::string> started_groups_dir_refusal(const Path& dir) {
    auto kind = sys::entry_kind(dir, false);
    if (!kind) return fmt::format("{}: {}", dir.string(), kind.error().message());
    switch (*kind) {
        case sys::EntryKind::Missing:
        case sys::EntryKind::Directory:
            return std::nullopt;
        case sys::EntryKind::Symlink:
            return fmt::format("{}: a symbolic link, which vyn does not follow there", dir.string());
        case sys::EntryKind::File:
            return fmt::format("{}: a file, not a folder", dir.string());
        case sys::EntryKind::Other:
            break;
    }
    return fmt::format("{}: {}, not a folder", dir.string(), special_kind(dir));
}

IoResult<void> started_group_note(const Path& dir, StartedGroup group) {
    if (auto refused = started_groups_dir_refusal(dir))
        return std::unexpected(IoError::with_text(std::errc::not_a_directory, *refused));
    if (auto made = create_private_dirs(dir); !made) return made;
    // Not flushed to the disk: the file is for a daemon that dies, not for a
    // machine that does (a reboot ends the groups itself).
    return write_atomic(dir / std::to_string(group.group), std::to_string(group.leader_stamp) + "\n");
}

void started_group_forget(const Path& dir, std::uint32_t group) {
    if (!groups_dir_is(dir, false)) return;
    (void)sys::remove_file(dir / std::to_string(group));
}

std::vector<StartedGroup> started_groups_read(const Path& dir) {
    std::vector<StartedGroup> groups;
    if (!groups_dir_is(dir, false)) return groups;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto group = number_of<std::uint32_t>(name);
        if (!group || *group == 0) continue;
        auto text = sys::read_file_bounded_no_follow(it->path(), 64);
        if (!text) continue;
        std::string_view stamp(*text);
        while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.remove_suffix(1);
        auto value = number_of<std::uint64_t>(stamp);
        if (!value) continue;
        groups.push_back({*group, *value});
    }
    return groups;
}

}  // namespace vyn::store
