// The plain-text logs of an endpoint's work, appended line by line in its
// directory: "history.log" (free lines from the harness's history-log verb) and
// "digest.log" (raw digest lines from the digest-entry verb, or one JSON row per
// context entry from the start-up verb and the live context pipeline). This is
// the one writer of both; nothing here reads them back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

inline constexpr std::string_view history_log_name = "history.log";
inline constexpr std::string_view digest_log_name = "digest.log";

// Appends the text as one line (adding a LF unless it ends with one) to the named
// file in the directory, creating both when missing. The line goes out in one
// write on an append-mode descriptor. Returns the bytes written.
IoResult<std::size_t> log_append_line(const Path& dir, std::string_view file_name, std::string_view text);

IoResult<std::size_t> history_log_append(const Path& endpoint_dir, std::string_view text);
IoResult<std::size_t> digest_log_append_raw(const Path& endpoint_dir, std::string_view text);

// {"context_kind":…,"body":…,"ts":…} in compact form: one line, breaks in the
// body escaped. Bytes that are not UTF-8 are replaced rather than refused: the
// entry is a note, and losing it whole would be worse.
std::string digest_row(std::string_view context_kind, std::string_view body, std::string_view ts);
IoResult<std::size_t> digest_log_append(const Path& endpoint_dir, std::string_view context_kind,
                                        std::string_view body, std::string_view ts);

}  // namespace vyn::store
