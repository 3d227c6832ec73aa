/*
 * Resolves the URL of the node-local docs and either prints it or opens it in the default browser.
 * docs_command serves both spellings: bare `docs` passes false and opens, `docs url` passes true
 * and prints. The URL is built from the label and port that resolve_docs_port gives, so it is
 * known even while no daemon runs.
 */
#include "vyn/cli/handlers/docs/docs.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/docs.hpp"
#include "vyn/cli/handlers/docs/open_target.hpp"
#include "vyn/cli/model/node_url.hpp"
#include "vyn/daemon/docs_url.hpp"
#include "vyn/web/docs/docs_server.hpp"

namespace vyn::cli {

// With configured false only a running daemon can supply the URL, and there is no fall back to the
// configured port. With configured true the URL comes from the resolved port, without a look at
// whether it is being served.
std::expected<std::string, std::string> resolve_docs_url(bool configured) {
    if (!configured) {
        if (auto url = daemon::docs_url_from_daemon()) return *url;
        return std::unexpected(std::string("DOCS_PORT_DISCOVERY_FAILED: no live docs URL available"));
    }
    auto context = resolve_docs_port();
    if (!context) return std::unexpected(context.error());
    return web::docs_url_for(context->label, context->port);
}

// Returns the exit code. Errors and the not-served warning go to standard error, so with url_only
// standard output carries the URL alone and can be captured by a script.
int docs_command(bool url_only) {
    auto context = resolve_docs_port();
    if (!context) {
        print_stderr(context.error() + "\n");
        return 1;
    }
    auto url = web::docs_url_for(context->label, context->port);
    // The URL is still the one to keep (a daemon started later serves it
    // there), but until then nothing answers at it.
    if (!context->served)
        print_stderr(
            "DOCS_NOT_SERVED: no daemon runs on this node, and the docs are served only while it runs: "
            "`vyn node start` serves them at this URL\n");
    if (url_only) {
        print_stdout(url + "\n");
        return 0;
    }
    // A failed open still prints the URL, so the reader can go there by hand.
    if (auto opened = open_with_default_handler(url); !opened) {
        print_stderr(fmt::format("DOCS_OPEN_FAIL: {} \u2014 read them at {}\n", opened.error(), url));
        return 1;
    }
    print_stdout(fmt::format("Opened {}\n", url));
    return 0;
}

void command::define_docs(Command& cmd) {
    docs_action::table.define(cmd);
    cmd.about("The node-local docs: open them in your browser, or print their URL")
        .long_about(
            paragraphs("The node-local docs: open them in your browser, or print their URL",
                       {"Every release ships a version-matched docs bundle; the daemon serves it on "
                        "loopback. Bare `vyn docs` opens the browser; `vyn docs url` prints the resolved URL "
                        "for tools and agents."}));
}

int command::handle_docs(const Docs& docs, const Invocation& invocation) {
    if (docs.action) return docs_action::table.run(*docs.action, invocation);
    return docs_command(false);
}

void docs_action::define_url(Command& cmd) {
    cmd.about("Print the resolved node-local docs URL (honoring port overrides)");
}

int docs_action::handle_url(const Url&, const Invocation&) {
    return docs_command(true);
}

}  // namespace vyn::cli
