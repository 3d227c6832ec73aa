// Internal: how long abouts and long helps are composed from their parts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vyn::cli {

// The about with a full stop, then each further paragraph after one blank line.
inline std::string paragraphs(std::string_view about, std::initializer_list<std::string_view> more) {
    std::string out(about);
    out += '.';
    for (std::string_view p : more) {
        out += "\n\n";
        out += p;
    }
    return out;
}

}  // namespace vyn::cli
