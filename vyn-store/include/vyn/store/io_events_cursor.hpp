// A harness session's cursor into one endpoint's io-event log: the sequence
// number of the last event the session was shown, in
// "sessions/<session>/io-events/<endpoint id>.cursor" under the home. The
// session's folder name comes from session_dir_name alone, and the endpoint
// id has passed the endpoint-id rule, so the file is always one segment in
// one folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::store {

Path io_events_cursor_path_in(const Path& home, std::string_view session_id, std::string_view endpoint_id);
IoResult<Path> io_events_cursor_path(std::string_view session_id, std::string_view endpoint_id);

// The stored cursor: decimal digits, one leading "+" allowed, white space
// around them trimmed. A file that is missing, unreadable or not such a
// number holds no cursor.
std::optional<std::uint64_t> io_events_cursor_read(const Path& path);
std::optional<std::uint64_t> io_events_cursor_parse(std::string_view text);

// The digits alone, replacing the file whole (never a partial number);
// creates the folder first. Failures are ignored: the next poll reads the
// old cursor, or seeds again.
void io_events_cursor_write(const Path& path, std::uint64_t cursor);

}  // namespace vyn::store
