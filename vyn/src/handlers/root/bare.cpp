// The bare `vyn`.
#include "vyn/cli/handlers/root/bare.hpp"

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/picker/picker.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

void print_bare_help(std::string_view help_template) {
    Command root = cli_command();
    root.help_template(std::string(help_template));
    print_stdout(style_guidance_text(render_help({&root}, false), stdout_use_color()) + "\n");
}

int run_bare_invocation(std::string_view help_template) {
    if (sys::stdin_is_terminal() && sys::std_is_terminal(sys::StdStream::Out))
        return picker_run(std::nullopt, std::nullopt);
    print_bare_help(help_template);
    return 0;
}

}  // namespace vyn::cli
