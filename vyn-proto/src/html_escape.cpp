/*
 * Replaces the five characters that carry meaning in HTML text and quoted attribute values with
 * entities, passing other bytes through unchanged.
 */
#include "vyn/proto/html_escape.hpp"

namespace vyn::proto {

// Appends, keeping what `out` already holds; `text` must not view `out`, whose buffer may move as
// it grows.
void html_escape_into(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    html_escape_into(out, text);
    return out;
}

}  // namespace vyn::proto
