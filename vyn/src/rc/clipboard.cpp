#include "vyn/cli/rc/clipboard.hpp"

#include <chrono>

#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::cli::rc {

std::optional<std::string> clipboard_read_text() {
    // Text types only: a clipboard that holds just an image has no text.
    std::string_view command;
    if (sys::env_var("WAYLAND_DISPLAY"))
        command = "wl-paste --no-newline --type text";
    else if (sys::env_var("DISPLAY"))
        command = "xclip -o -selection clipboard -t UTF8_STRING";
    else
        return std::nullopt;
    auto ran = runtime::run_command_template_plain(command, {}, std::chrono::seconds(1), std::nullopt);
    if (!ran || !runtime::output_succeeded(*ran)) return std::nullopt;
    return std::move(ran->stdout);
}

std::optional<std::string> rc_paste_clipboard() {
    auto text = clipboard_read_text();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace vyn::cli::rc
