// `vyn send`: the one send path, with the body read from standard input.
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

// Declares the command line of `vyn send` and forwards the parsed result to send_command, which
// does the sending. The rules between options live in the definition: which ones exclude each
// other and which ones need another to be present. The handler checks none of them itself, so a
// new option that clashes with an existing one has to say so here.
void command::define_send(Command& cmd) {
    // The target is the only argument marked required. Two pairs exclude each other, idle_only
    // with active_only and prefer_native with force_native, and each conflict is declared on just
    // one member of its pair. The pairs are independent: no conflict is declared between, say,
    // idle_only and prefer_native. Two options depend on another: subnet needs seal, and ttl needs
    // at least one attachment, so a ttl of 2h given alone does not meet its requirement. The
    // attachment option can be given several times, while the single ttl covers the attachments of
    // the whole send.
    cmd.arg(positional(&Send::target).required().help("Target perch id"))
        .arg(option(&Send::from)
                 .help("Sender id carried structurally as the message `from` (auto-detected from session if "
                       "omitted). A label only: access rules hold the session a message is sent from, so a "
                       "send from a terminal is not refused for the name it gives"))
        .arg(flag(&Send::idle_only)
                 .conflicts_with(&Send::active_only)
                 .help(
                     "Deliver only when the target is idle (the idle/wake window); hold until then and never "
                     "surface to the target's active poll"))
        .arg(flag(&Send::active_only)
                 .hidden_alias("deferred")
                 .help("Deliver only through the target's own poll (the no-interrupt hook channel); never "
                       "wakes an "
                       "idle target. Replaces the old --deferred"))
        .arg(flag(&Send::ephemeral)
                 .help("Drop the message if it cannot be delivered in its window, instead of spooling until "
                       "delivered"))
        .arg(flag(&Send::prefer_native)
                 .conflicts_with(&Send::force_native)
                 .help("Deliver through the target's translation binary when one is running, else fall back "
                       "to the "
                       "normal channel. Delivers regardless of idle/active"))
        .arg(flag(&Send::force_native)
                 .help("Deliver ONLY through the target's translation binary — no fallback and no spooling. "
                       "If no "
                       "binary is running the send is reported undelivered"))
        .arg(option(&Send::json_payload)
                 .value_name("JSON")
                 .help("Attach an opaque JSON metadata blob alongside the message body, carried verbatim for "
                       "the "
                       "receiving adapter to parse. Does not replace the body"))
        .arg(flag(&Send::seal)
                 .help("Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, "
                       "and the "
                       "message "
                       "carries the seal token as an envelope attribute. Nothing is sent unless the ceremony "
                       "admits"))
        .arg(option(&Send::subnet)
                 .value_name("SUBNET")
                 .requires_arg(&Send::seal)
                 .help(
                     "Binding subnet for --seal (defaults to the sender's anchor subnet, or the first subnet "
                     "shared with the destination)"))
        .arg(flag(&Send::user_msg)
                 .help("Request the `user-msg` type (the user's authority). Honored only from a user-backed "
                       "origin (a Gateway "
                       "endpoint, or the local user's own CLI); an agent-family sender is re-stamped to "
                       "plain `msg`"))
        .arg(option(&Send::attachment)
                 .value_name("PATH")
                 .path()
                 .repeatable()
                 .help("Attach a file: its bytes are SNAPSHOT at send time and served, and the message "
                       "carries the "
                       "link. Nothing is pushed to the receiver. Repeatable"))
        .arg(
            option(&Send::ttl)
                .value_name("DUR")
                .requires_arg(&Send::attachment)
                .help("Lifetime for this send's attachments (default 30d). A unit is required: s, m, h or d"))
        .arg(option(&Send::reply_to)
                 .value_name("ID")
                 .help("Short-ID of the message this replies to; carried in the envelope so an adapter may "
                       "render "
                       "a thread. An unknown parent is carried, not refused"))
        .about("Send a message (body read from stdin); fire-and-forget")
        .for_agents();
}

// Unlike handle_ring, this neither resolves a sender nor reads or checks the body before handing
// over; an omitted sender is still unset when the request is built. The result of send_command is
// returned unchanged, so the outcome of the command is decided there.
int command::handle_send(const Send& send, const Invocation&) {
    // The braces fill the request by position: the parsed arguments come first, then an optional
    // that this command leaves without a value. Changing the order of those members in SendRequest
    // means changing this line too.
    return send_command(SendRequest{send, std::nullopt});
}

}  // namespace vyn::cli
