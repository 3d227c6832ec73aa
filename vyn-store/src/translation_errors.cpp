#include "vyn/store/translation_errors.hpp"

#include <string_view>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

Path translation_errors_path(const Path& dir) {
    return dir / ".translation-errors";
}

std::vector<std::string> translation_errors_tail(const Path& dir) {
    namespace limits = proto::limits;
    // Not through a link or a second name: what is shown is the program's own.
    auto fd = sys::open_read_sole(translation_errors_path(dir));
    if (!fd) return {};
    auto size = sys::fd_byte_size(*fd);
    if (!size) return {};
    const std::uint64_t from = *size > limits::translation_printed_tail_bytes
                                   ? *size - limits::translation_printed_tail_bytes
                                   : 0;
    auto bytes = sys::read_at(*fd, from, limits::translation_printed_tail_bytes);
    if (!bytes) return {};
    std::string_view text = *bytes;
    // A read that began inside a line shows only that line's tail: it is left out.
    if (from > 0) {
        const auto first_end = text.find('\n');
        text = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
    }
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = end == std::string_view::npos ? text : text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view trimmed = proto::trim_unicode_white_space(line);
        if (trimmed.empty()) continue;
        std::size_t cut = std::min(trimmed.size(), limits::translation_printed_line_bytes);
        while (cut > 0 && !proto::is_char_boundary(trimmed, cut))
            --cut;
        std::string shown(trimmed.substr(0, cut));
        // Shown on a person's terminal: none of it may drive that terminal.
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto c = static_cast<unsigned char>(shown[i]);
            const bool c1 = c == 0xc2 && i + 1 < shown.size() && (static_cast<unsigned char>(shown[i + 1]) & 0xe0) == 0x80;
            if (c1) shown[i + 1] = '?';
            if (c < 0x20 || c == 0x7f || c1) shown[i] = '?';
        }
        lines.push_back(std::move(shown));
    }
    if (lines.size() > limits::translation_printed_lines)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limits::translation_printed_lines));
    return lines;
}

}  // namespace vyn::store
