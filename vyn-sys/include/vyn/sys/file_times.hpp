// A file's creation and modification times, for ages measured from when a
// marker was first made rather than last touched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vyn::sys {

struct FileTimes {
    // Absent when the file system keeps no creation time.
    std::optional<std::int64_t> birth_ms;
    std::int64_t modified_ms = 0;
};

// Milliseconds since the Unix epoch (negative before it); links are followed.
std::expected<FileTimes, std::error_code> file_times(const std::filesystem::path& path);

}  // namespace vyn::sys
