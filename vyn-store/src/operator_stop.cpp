/*
 * Records that the operator stopped the daemon as a marker file in the home directory. Only the
 * file's presence is tested; the time written into it is not read back here. Each operation has a
 * form taking the home and one that looks it up.
 */
#include "vyn/store/operator_stop.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

std::uint64_t epoch_secs_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

Path operator_stop_path_in(const Path& home) {
    return home / "daemon-stop.inhibit";
}

IoResult<void> operator_stop_set_in(const Path& home) {
    // The home may not exist yet, and the marker cannot be written without it.
    if (auto made = create_private_dirs(home); !made) return made;
    return write_atomic_durable(operator_stop_path_in(home),
                                fmt::format("stopped_by_operator_at_epoch_secs={}\n", epoch_secs_now()));
}

IoResult<void> operator_stop_clear_in(const Path& home) {
    auto removed = sys::remove_file(operator_stop_path_in(home));
    // A marker that is already gone counts as cleared, so clearing twice succeeds.
    if (!removed && removed.error().value() != ENOENT)
        return std::unexpected(IoError::system(removed.error()));
    return {};
}

bool operator_stop_standing_in(const Path& home) {
    auto kind = sys::entry_kind(operator_stop_path_in(home), true);
    // A failed look at the entry answers false, the same as a missing marker.
    return kind && *kind != sys::EntryKind::Missing;
}

IoResult<void> operator_stop_set() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return operator_stop_set_in(*home);
}

IoResult<void> operator_stop_clear() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return operator_stop_clear_in(*home);
}

bool operator_stop_standing() {
    auto home = home_dir();
    // An unknown home also reads as no stop standing.
    return home && operator_stop_standing_in(*home);
}

}  // namespace vyn::store
