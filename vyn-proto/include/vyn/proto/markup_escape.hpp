#pragma once
// The escaping that lets any text stand inside an EVENT element, as an
// attribute value or as element text, and keeps the element on one line.
//
// Escaping: & < > " become entities, CR LF and a lone CR both count as one
// line break, and a line break becomes "&#10;" in a value or "<br>" in text.
// Unescaping undoes exactly that, one level only: "&amp;lt;" comes back as
// "&lt;", never as "<". No other entity is decoded.

#include <string>
#include <string_view>

namespace vyn::proto {

std::string escape_attr(std::string_view text);
std::string escape_text(std::string_view text);
// The same, appended to `out` (rendering builds an element in one buffer).
void escape_attr_into(std::string& out, std::string_view text);
void escape_text_into(std::string& out, std::string_view text);

std::string unescape_attr(std::string_view text);
std::string unescape_text(std::string_view text);

}  // namespace vyn::proto
