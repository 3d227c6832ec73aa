// The docs group's definition, and the command that mounts it.
#include "vyn/cli/groups/docs.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace docs_action {

void define_url(Command& cmd) {
    cmd.about("Print the resolved node-local docs URL (honoring port overrides)");
}

}  // namespace docs_action

namespace command {

void define_docs(Command& cmd) {
    docs_action::table.define(cmd);
    cmd.about("The node-local docs: open them in your browser, or print their URL")
        .long_about(
            paragraphs("The node-local docs: open them in your browser, or print their URL",
                       {"Every release ships a version-matched docs bundle; the daemon serves it on "
                        "loopback. Bare `vyn docs` opens the browser; `vyn docs url` prints the resolved URL "
                        "for tools and agents."}));
}

}  // namespace command

}  // namespace vyn::cli
