#include "vyn/cli/core/stdin_text.hpp"

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

std::string read_stdin_string() {
    std::string text = sys::read_stdin_all();
    if (!proto::is_valid_utf8(text)) return {};
    return text;
}

}  // namespace vyn::cli
