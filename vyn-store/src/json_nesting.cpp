/*
 * Scans JSON text once, without parsing it, and refuses it at the first bracket that opens deeper
 * than the limit, so deep nesting can be rejected before a parser sees it.
 */
#include "vyn/store/json_nesting.hpp"

namespace vyn::store {

bool json_nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // string and brackets inside strings add no depth.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer is the parser's to refuse; it must not buy depth.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace vyn::store
