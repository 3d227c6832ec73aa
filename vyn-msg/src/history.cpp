/*
 * Folds a message's text into a short one-line digest and appends it, with a timestamp, to the
 * endpoint's log.
 */
#include "vyn/msg/history.hpp"

#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/history/text_logs.hpp"
#include "vyn/store/stamps.hpp"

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
            // A blank is only remembered here and written once more text follows, so leading and
            // trailing runs vanish and inner ones become one space.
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
        // The cut is made only when another character is waiting, so a text of exactly
        // history_body_max_chars characters gets no ellipsis.
        if (chars == history_body_max_chars) return out + "\u2026";
        out.append(text.substr(pos, c.len));
        ++chars;
        pos += c.len;
    }
    return out;
}

void history_append(std::string_view id, std::string_view context_kind, std::string_view text) {
    auto dir = store::endpoint_dir(id);
    // Best effort: an unusable id or a failed append is dropped without telling the caller.
    if (!dir) return;
    (void)store::digest_log_append(*dir, context_kind, history_body_shape(text), store::now_timestamp_text());
}

}  // namespace vyn::msg
