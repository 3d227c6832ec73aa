// The picker's entry. Until the picker itself is part of the build, a person
// at a terminal gets what a script gets: the short root help.
#include "vyn/cli/core/dispatch.hpp"
#include "vyn/cli/handlers/root/bare.hpp"
#include "vyn/cli/picker/picker.hpp"

namespace vyn::cli {

int picker_run(const std::optional<std::string>&, const std::optional<std::string>&) {
    const Command root = prepared_cli_command();
    print_bare_help(*root.help_template_text);
    return 0;
}

}  // namespace vyn::cli
