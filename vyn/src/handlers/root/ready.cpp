// `vyn ready`: register the perch and listen, through the messaging service.
#include "vyn/msg/ready.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

// Declares the arguments of `vyn ready` and turns the parsed values into msg::ReadyOptions for
// msg::run_ready, whose result is returned unchanged. The handler does no messaging itself: it
// copies three parsed fields and supplies two callbacks, one that prints status lines and one that
// collects warning lines for an id. Both callbacks capture nothing, so they do not depend on the
// parsed arguments staying alive.
void command::define_ready(Command& cmd) {
    cmd.arg(positional(&Ready::id).required().help("This agent's perch id"))
        .arg(flag(&Ready::once)
                 .help("Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that "
                       "cannot host a long-running listener)"))
        .arg(option(&Ready::subnet)
                 .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor "
                       "is assigned at creation, never guessed)"))
        .about("Become reachable: register the perch and listen (blocks)")
        .long_about(
            paragraphs("Become reachable: register the perch and listen (blocks)",
                       {"Drains the spooled backlog first; each received message prints to stdout. With "
                        "--once, runs a single drain+receive cycle and exits."}))
        .for_agents();
}

int command::handle_ready(const Ready& ready, const Invocation&) {
    msg::ReadyOptions options;
    options.id = ready.id;
    options.once = ready.once;
    options.subnet = ready.subnet;
    options.status_line = [](std::string_view line) { print_outcome_line(line); };
    // The home is looked up when the callback runs, not when the options are built. If that lookup
    // fails the list is empty, so the listener gets no warning lines rather than an error.
    options.warnings = [](std::string_view id) {
        auto home = store::home_dir();
        return home ? wansend::endpoint_held_elsewhere_lines(*home, id) : std::vector<std::string>{};
    };
    return msg::run_ready(options);
}

}  // namespace vyn::cli
