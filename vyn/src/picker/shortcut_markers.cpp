/*
 * Recognises generated shortcut text by searching it for the current or the older marker string,
 * and reads the shortcut file that may already be there.
 */
#include "vyn/cli/picker/shortcut_markers.hpp"

#include "vyn/sys/file.hpp"

namespace vyn::cli {

bool shortcut_text_is_generated(std::string_view text) {
    return line_has_current_marker(text) || line_has_older_marker(text);
}

bool line_has_current_marker(std::string_view line) {
    return line.find(shortcut_marker_current) != std::string_view::npos;
}

bool line_has_older_marker(std::string_view line) {
    return line.find(shortcut_marker_older) != std::string_view::npos;
}

// Looks at the first three lines only, so a marker further down does not count. After a final
// newline start equals text.size(), which the <= lets through as one empty line.
bool shortcut_head_is_generated(std::string_view text) {
    std::size_t start = 0;
    for (int line = 0; line < 3 && start <= text.size(); ++line) {
        const std::size_t end = text.find('\n', start);
        const std::string_view current =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (shortcut_text_is_generated(current)) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// A read that yields nothing and an empty file both come back as an empty string.
std::string shortcut_read_existing(const std::filesystem::path& path) {
    auto text = sys::read_file(path);
    return text ? *std::move(text) : std::string();
}

bool is_bare_word_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'.' || c == U':' || c == U'_';
}

}  // namespace vyn::cli
