/*
 * Picks file paths out of free text, in order of first appearance and without repeats. The text is
 * cut into words at Unicode white space, each word loses its surrounding quotes, brackets and full
 * stops, and those that look like an absolute, home or drive path are kept until max is reached.
 */
#include "vyn/store/helperline/helper_lines.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"

namespace vyn::store {

namespace {

bool is_wrapper(char c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case ',':
        case ';':
        case '<':
        case '>':
        case '`':
            return true;
        default:
            return false;
    }
}

// Wrappers off both ends, then full stops off the end, until nothing changes:
// "(/a/b)." and "/a/b.)" both come down to "/a/b".
std::string_view clean_word(std::string_view word) {
    for (;;) {
        std::string_view before = word;
        while (!word.empty() && is_wrapper(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && is_wrapper(word.back()))
            word.remove_suffix(1);
        while (!word.empty() && word.back() == '.')
            word.remove_suffix(1);
        // Each further round needs a shorter word than the last, so the loop ends, at the latest
        // with an empty word.
        if (word == before) return word;
    }
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_path_like(std::string_view word) {
    if (word.starts_with("~/") || word.starts_with("/")) return true;
    // The drive form needs something after the slash: "C:/x" passes and "C:/" does not.
    return word.size() >= 4 && is_ascii_letter(word[0]) && word[1] == ':' &&
           (word[2] == '/' || word[2] == '\\');
}

}  // namespace

std::vector<std::string> helper_lines_extract(std::string_view text, std::size_t max) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < max) {
        // Skip a run of white space, then take the word up to the next.
        auto c = proto::utf8_decode_at(text, pos);
        if (c.valid && proto::is_unicode_white_space(c.ch)) {
            pos += c.len;
            continue;
        }
        std::size_t start = pos;
        while (pos < text.size()) {
            auto d = proto::utf8_decode_at(text, pos);
            // Bytes that do not decode stay part of the word instead of ending it.
            if (d.valid && proto::is_unicode_white_space(d.ch)) break;
            pos += d.len;
        }
        std::string_view word = clean_word(text.substr(start, pos - start));
        // The length test drops a lone "/", such as what remains of "(/)".
        if (word.size() < 2 || !is_path_like(word)) continue;
        // A repeat adds nothing to out, so it does not use up the limit.
        if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
    }
    return out;
}

}  // namespace vyn::store
