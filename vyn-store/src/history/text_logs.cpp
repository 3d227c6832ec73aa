/*
 * Appends lines to the history and digest logs of an endpoint. The public functions differ in file
 * name and in whether the text is taken as given or first built into a JSON row; log_append_line
 * does the writing and returns the number of bytes in the line.
 */
#include "vyn/store/history/text_logs.hpp"

#include <nlohmann/json.hpp>

#include "vyn/sys/file.hpp"

namespace vyn::store {

IoResult<std::size_t> log_append_line(const Path& dir, std::string_view file_name, std::string_view text) {
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(std::move(made.error()));
    auto fd = sys::open_append(dir / file_name, 0600);
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    std::string line(text);
    // Text that already ends in LF gets no second one, and the returned size includes the LF.
    if (!line.ends_with('\n')) line += '\n';
    // One write with O_APPEND: lines of concurrent writers land whole.
    if (auto w = sys::write_all(*fd, line); !w) return std::unexpected(IoError::system(w.error()));
    return line.size();
}

IoResult<std::size_t> history_log_append(const Path& endpoint_dir, std::string_view text) {
    return log_append_line(endpoint_dir, history_log_name, text);
}

IoResult<std::size_t> digest_log_append_raw(const Path& endpoint_dir, std::string_view text) {
    return log_append_line(endpoint_dir, digest_log_name, text);
}

std::string digest_row(std::string_view context_kind, std::string_view body, std::string_view ts) {
    nlohmann::ordered_json row;
    row["context_kind"] = context_kind;
    row["body"] = body;
    row["ts"] = ts;
    // An indent of -1 keeps the row on one line, with line breaks in body escaped. Invalid UTF-8
    // is replaced, where the default handler would throw.
    return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

IoResult<std::size_t> digest_log_append(const Path& endpoint_dir, std::string_view context_kind,
                                        std::string_view body, std::string_view ts) {
    return log_append_line(endpoint_dir, digest_log_name, digest_row(context_kind, body, ts));
}

}  // namespace vyn::store
