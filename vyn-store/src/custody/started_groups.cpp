#include "vyn/store/custody/started_groups.hpp"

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

}  // namespace

Path started_groups_dir_in(const Path& home) {
    return home / "daemon-groups";
}

IoResult<void> started_group_note(const Path& dir, StartedGroup group) {
    if (auto made = create_private_dirs(dir); !made) return made;
    // Not flushed to the disk: the file is for a daemon that dies, not for a
    // machine that does (a reboot ends the groups itself).
    return write_atomic(dir / std::to_string(group.group), std::to_string(group.leader_stamp) + "\n");
}

void started_group_forget(const Path& dir, std::uint32_t group) {
    (void)sys::remove_file(dir / std::to_string(group));
}

std::vector<StartedGroup> started_groups_read(const Path& dir) {
    std::vector<StartedGroup> groups;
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
