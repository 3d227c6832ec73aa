// An endpoint's record of files served to a helper: "helper-fetch.jsonl" in its
// directory, one JSON line per served file (the message it came from, its path
// and the address to fetch it from), the newest 256 kept. Appended by the broker
// and the adapter outcome reporter; read by the now-signal briefing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct HelperLine {
    std::string msg_id;
    std::string path;
    std::string url;
    std::uint64_t at_ms = 0;
    bool operator==(const HelperLine&) const = default;
};

inline constexpr std::size_t helper_fetch_keep_lines = 256;
inline constexpr std::size_t helper_fetch_recent_max = 64;

Path helper_fetch_path(const Path& endpoint_dir);       // helper-fetch.jsonl
Path helper_fetch_trim_path(const Path& endpoint_dir);  // helper-fetch.jsonl.trim
Path helper_fetch_lock_path(const Path& endpoint_dir);  // .helper-fetch.lock

// One stored line back; none for a line that is not the record.
std::optional<HelperLine> helper_line_parse(std::string_view line);

// Appends the record (closing a torn last line first) and trims the file to
// its newest 256 lines, all under the lock file beside it, so that one
// process's trim never drops another's line. The directory must exist. A
// failed trim fails the append although the line is in the file.
IoResult<void> helper_fetch_append(const Path& endpoint_dir, const HelperLine& line);
// Keeps the newest 256 lines. Lines are kept as bytes, readable or not, so a
// damaged line never costs the lines after it. Callers hold the lock.
IoResult<void> helper_fetch_trim(const Path& endpoint_dir);
// The newest 64 readable records, oldest first; nothing for a missing file.
std::vector<HelperLine> helper_fetch_recent(const Path& endpoint_dir);

}  // namespace vyn::store
