#include "vyn/msg/history.hpp"

#include <nlohmann/json.hpp>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::msg {

std::string history_body_shape(std::string_view text) {
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), history_body_max_chars * 4 + 3));
    std::size_t chars = 0;
    bool pending_blank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = proto::utf8_decode_at(text, pos);
        if (c.valid && proto::is_unicode_white_space(c.ch)) {
            pending_blank = !out.empty();
            pos += c.len;
            continue;
        }
        if (pending_blank) {
            if (chars == history_body_max_chars) return out + "\u2026";
            out += ' ';
            ++chars;
            pending_blank = false;
        }
        if (chars == history_body_max_chars) return out + "\u2026";
        out.append(text.substr(pos, c.len));
        ++chars;
        pos += c.len;
    }
    return out;
}

store::IoResult<void> history_log_append(const std::filesystem::path& endpoint_dir,
                                         std::string_view context_kind, std::string_view body,
                                         std::string_view ts) {
    if (auto made = sys::create_dirs(endpoint_dir, 0700); !made)
        return std::unexpected(store::IoError::system(made.error()));
    nlohmann::ordered_json entry;
    entry["context_kind"] = context_kind;
    entry["body"] = body;
    entry["ts"] = ts;
    // Bytes that are not UTF-8 are replaced rather than refused: the entry is a
    // note, and losing it whole would be worse.
    std::string line = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    auto fd = sys::open_append(endpoint_dir / history_log_name, 0600);
    if (!fd) return std::unexpected(store::IoError::system(fd.error()));
    // One write with O_APPEND: lines of concurrent writers never interleave.
    if (auto w = sys::write_all(*fd, line); !w) return std::unexpected(store::IoError::system(w.error()));
    return {};
}

void history_append(std::string_view id, std::string_view context_kind, std::string_view text) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return;
    (void)history_log_append(*dir, context_kind, history_body_shape(text), store::now_timestamp_text());
}

}  // namespace vyn::msg
