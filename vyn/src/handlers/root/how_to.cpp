// `vyn how-to`: short, task-shaped guidance an agent can follow without
// reading the whole help. Every command line a topic shows is spelled with
// `vyn` so it can be copied as it stands.
#include "vyn/cli/handlers/root/how_to.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/groups/root_view.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view how_to_ready_body =
    "# how-to: ready — receive messages\n"
    "\n"
    "1. Pick a perch id: short and lowercase, such as `reviewer`. If this session already has one, "
    "`vyn whoami` shows it.\n"
    "2. Preferred: start `vyn ready <id>` as a background task that lives as long as your session.\n"
    "   - \"READY:<id>\" on standard error is the online signal: from then on you are reachable.\n"
    "   - Anything queued for you (the backlog) drains first; after that each delivery prints on "
    "standard output as one EVENT line.\n"
    "3. Reading an EVENT line: `<EVENT type=\"...\" from=\"...\" ...>body</EVENT>`.\n"
    "   - Attribute values are escaped: decode the line-break token `&#10;` first, then `&lt;`, `&gt;` "
    "and `&quot;`, and `&amp;` last.\n"
    "   - In the body a line break is written `<br>`: decode it first, then `&lt;`, `&gt;` and `&quot;`, "
    "and `&amp;` last.\n"
    "   - A long message arrives as several `<EVENT-PART seq=\"n/total\" id=\"...\">` chunks with one id: "
    "join their bodies in sequence order, then decode.\n"
    "4. Fallback, only when you cannot keep a background task: `vyn ready <id> --once` drains, "
    "listens once (a fraction of a second) and exits, waiting for nothing. Re-run it after every exit, or you stop receiving.\n"
    "5. To reply, pipe your text to `vyn send <sender>`, where <sender> is the envelope's `from` "
    "attribute (an empty `from` means the sender is anonymous):\n"
    "   `echo \"done: tests pass\" | vyn send <sender>`\n"
    "6. To go offline, run `vyn endpoint stop <id>`. Your spool is kept: what arrives meanwhile waits "
    "for your next `vyn ready <id>`.\n";

constexpr std::string_view how_to_send_body =
    "# how-to: send — deliver messages\n"
    "\n"
    "1. `vyn send <target>` sends the text on standard input:\n"
    "   `echo \"please review the parser change\" | vyn send <target>`\n"
    "2. The outcome line on standard error:\n"
    "   - \"SENT:<target>\": delivered live to the target.\n"
    "   - \"QUEUED:<target>\": spooled until the target next runs `vyn ready`. This is success; do not "
    "send it again.\n"
    "3. A reply goes to the `from` attribute of the message you received: `vyn send <from>`.\n"
    "4. To send and wait for the answer, use `vyn ring <target> --timeout 30` (the body on standard "
    "input). The wait is in minutes unless you add a suffix: `--timeout 90s` or `--timeout 5m`. "
    "\"TIMEOUT\" after the wait is exit 0: no reply came in time.\n"
    "5. Your sender id is detected from the session; to send as another id, use "
    "`vyn send <target> --from <id>`.\n";

constexpr std::string_view how_to_subnet_body =
    "# how-to: subnet — pair machines so agents can reach across nodes\n"
    "\n"
    "A subnet is the trust boundary between machines. You need one only to reach agents on another "
    "machine; agents on this machine reach each other without it.\n"
    "\n"
    "1. On the first machine: `vyn subnet create <name>`. It prints the current code, an otpauth URI "
    "for an authenticator app and a QR code on the terminal. It needs an elevated process.\n"
    "2. `vyn subnet show-code [<name>]` shows the rotating 6-digit code whenever another machine is to "
    "join.\n"
    "3. On each joining machine: `vyn subnet join <name> --code <6-digit>`. It guides you through the "
    "steps and needs an elevated process too.\n"
    "4. Verify the membership: `vyn subnet status` (add `--nodes` to list the machines).\n"
    "5. Reach an agent on another machine as `<id>@<node>`: `echo \"hello\" | vyn send <id>@<node>`.\n"
    "6. To drop this machine's membership: `vyn subnet leave <name>`.\n";

constexpr std::string_view how_to_live_body =
    "# how-to: live — run as a live agent (a Self + a Psyche companion)\n"
    "\n"
    "A live agent is an endpoint (the Self) with a Psyche companion that keeps its context between "
    "turns.\n"
    "\n"
    "1. Run the persistent relay under a long-running listener (a background task that lives as long "
    "as the session): `vyn api --manifest <manifest> listen <id>`, or "
    "`vyn api --adapter <name:profile> listen <id>` (the adapter options belong to `vyn api`, before the "
    "verb).\n"
    "2. \"BOUND:<id>\" and then \"READY:<id>\" on standard error mean the relay is up.\n"
    "3. `vyn ready <id> --once` is NOT a live path: it drains and exits, and the Psyche is never "
    "fed.\n"
    "4. What makes an agent live is the `[session.psyche_init]` section of its adapter manifest.\n"
    "5. On a session boundary (a new or resumed session), fire the same `vyn api listen` command "
    "again.\n"
    "6. The graceful end is `vyn endpoint shutdown <id>`.\n";

constexpr std::array<HowToTopic, 4> topic_table{{
    {"ready", "receive messages: listener guidance + the --once fallback loop", how_to_ready_body},
    {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", how_to_send_body},
    {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents", how_to_subnet_body},
    {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam",
     how_to_live_body},
}};

}  // namespace

std::span<const HowToTopic> how_to_topics() {
    return topic_table;
}

const HowToTopic* how_to_topic_find(std::string_view name) {
    auto hit = std::ranges::find(topic_table, name, &HowToTopic::name);
    return hit == topic_table.end() ? nullptr : &*hit;
}

std::string how_to_list_text() {
    std::size_t width = 0;
    for (const auto& t : topic_table)
        width = std::max(width, t.name.size());
    std::string out = "Topics (`vyn how-to <topic>`):\n";
    for (const auto& t : topic_table)
        out += fmt::format("  {:<{}}  {}\n", t.name, width, t.summary);
    return out;
}

int how_to_command(const std::optional<std::string>& topic, bool json) {
    if (!topic) {
        const std::string list = how_to_list_text();
        if (json) {
            HowToJson view{std::nullopt, {}, list};
            for (const auto& t : topic_table)
                view.topics.emplace_back(t.name);
            return print_json_view(view);
        }
        print_stdout(style_guidance_text(list, stdout_use_color()));
        return 0;
    }
    if (const HowToTopic* found = how_to_topic_find(*topic)) {
        if (json) return print_json_view(HowToJson{std::string(found->name), {}, std::string(found->body)});
        print_stdout(style_guidance_text(found->body, stdout_use_color()));
        return 0;
    }
    // The list already ends with a line break, so the report ends with an
    // empty line; under --json too it is this text, on standard error.
    const std::string report = fmt::format("NO_SUCH_TOPIC:{} — topics:\n{}", *topic, how_to_list_text());
    print_stderr(style_guidance_text(report, stderr_use_color()) + "\n");
    return 2;
}

void command::define_how_to(Command& cmd) {
    cmd.arg(positional(&HowTo::topic).help("The topic to print (omit to list available topics)"))
        .about("Task-oriented instructions for agents: `how-to <topic>`")
        .long_about(
            paragraphs("Task-oriented instructions for agents: `how-to <topic>`",
                       {"The binary's own usage guidance, written for an agent to read and follow. Bare "
                        "`how-to` lists the topics."}))
        .for_agents();
}

int command::handle_how_to(const HowTo& how_to, const Invocation& invocation) {
    return how_to_command(how_to.topic, invocation.json);
}

}  // namespace vyn::cli
