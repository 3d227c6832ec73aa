/*
 * Keeps one decimal cursor per session and endpoint in a small file under the session's directory.
 * Reading gives nothing when the file can't be read or its text doesn't parse, so callers must
 * handle a missing position. Writing is best effort: failures to create the folder or replace the
 * file are dropped, and the caller isn't told.
 */
#include "vyn/store/io_events_cursor.hpp"

#include <charconv>
#include <string>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::store {

namespace {

bool is_cursor_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Path io_events_cursor_path_in(const Path& home, std::string_view session_id, std::string_view endpoint_id) {
    return session_dir_in(home, session_id) / "io-events" / (std::string(endpoint_id) + ".cursor");
}

IoResult<Path> io_events_cursor_path(std::string_view session_id, std::string_view endpoint_id) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return io_events_cursor_path_in(*home, session_id, endpoint_id);
}

std::optional<std::uint64_t> io_events_cursor_parse(std::string_view text) {
    while (!text.empty() && is_cursor_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_cursor_blank(text.back()))
        text.remove_suffix(1);
    // One leading plus is accepted after the blanks are gone, so " +42\n" reaches the decimal
    // parser as "42", while "++42" reaches it as "+42".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return proto::decimal_u64(text);
}

std::optional<std::uint64_t> io_events_cursor_read(const Path& path) {
    auto text = store::read_document(path);
    if (!text) return std::nullopt;
    return io_events_cursor_parse(*text);
}

void io_events_cursor_write(const Path& path, std::uint64_t cursor) {
    (void)sys::create_dirs(path.parent_path(), 0700);
    (void)write_atomic(path, std::to_string(cursor));
}

}  // namespace vyn::store
