// `vyn ring`: send and wait for the reply, through the messaging service.
#include "vyn/cli/handlers/root/ring.hpp"

#include <fmt/format.h>

#include <limits>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/send/services.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/ring.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli {

// Sends a message and blocks for its reply: the handler settles the sender, reads and checks the
// body, fills msg::RingOptions and hands them to msg::run_ring. The timeout arrives as a count
// plus a minutes flag, and two helpers derive the seconds and the display text from that same
// pair, so both describe one wait. A refusal before the hand-over prints one line and returns 1;
// after it, the result of msg::run_ring is returned.
std::uint64_t ring_timeout_duration(std::uint64_t count, bool minutes) {
    if (!minutes) return count;
    std::uint64_t secs = 0;
    // Minutes that do not fit in 64 bits once multiplied by 60 saturate at the maximum; a wrapped
    // product could turn a huge timeout into a very short one. A count of 2 in minutes gives 120.
    if (__builtin_mul_overflow(count, std::uint64_t{60}, &secs))
        return std::numeric_limits<std::uint64_t>::max();
    return secs;
}

// Keeps the unit the count came in instead of the converted seconds: 2 in minutes reads "2m", not
// "120s".
std::string ring_timeout_label(std::uint64_t count, bool minutes) {
    return fmt::format("{}{}", count, minutes ? "m" : "s");
}

void command::define_ring(Command& cmd) {
    cmd.arg(positional(&Ring::target).required().help("Target perch id"))
        .arg(option(&Ring::from).help("Sender id (auto-detected from session if omitted)"))
        .arg(option(&Ring::timeout)
                 .default_value("30")
                 .value_parser([](std::string_view text) -> std::expected<std::string, std::string> {
                     // Only the error of this parse is used. Text that parses is passed on as
                     // typed, with its unit suffix still attached.
                     if (auto parsed = parse_ring_timeout(text); !parsed)
                         return std::unexpected(parsed.error());
                     return std::string(text);
                 })
                 .help("How long to wait for a reply before giving up. A bare number is MINUTES (an agent "
                       "answers "
                       "on agent time); an explicit `s` or `m` suffix sets the unit, so `90s` and `2m` both "
                       "work"))
        .about("Send and block for a reply (body read from stdin)")
        .long_about(paragraphs("Send and block for a reply (body read from stdin)",
                               {"The reply body is printed to stdout; gives up after --timeout."}))
        .for_agents();
}

int command::handle_ring(const Ring& ring, const Invocation&) {
    // Found once: it names the sender without --from and is the caller.
    const std::optional<std::string> self = msg::resolve_session_endpoint();
    std::string sender;
    // An explicit sender wins even when it is empty: it does not fall back to the session
    // endpoint, and the check below refuses it.
    if (ring.from)
        sender = *ring.from;
    else if (self)
        sender = *self;
    // Refused before standard input is read, so a caller's pipe is left alone.
    if (sender.empty()) {
        (void)proto::emit_line(msg::ring_no_self_text);
        return 1;
    }
    // Trimmed before the check, so the text that is judged is exactly the text that is sent; a
    // body of white space alone reaches the check as empty.
    const std::string body(proto::trim_unicode_white_space(read_stdin_string()));
    if (auto refused = body_refusal(ring.target, body)) {
        (void)proto::emit_line(*refused);
        return 1;
    }

    msg::RingOptions options;
    options.target = ring.target;
    options.from = sender;
    // Looked up from the session endpoint, not from `sender`, so --from changes the name on the
    // message but not the caller given here.
    options.caller = perch_info_lookup(self);
    options.body = body;
    options.timeout_secs = ring_timeout_duration(ring.timeout.count, ring.timeout.minutes);
    options.timeout_text = ring_timeout_label(ring.timeout.count, ring.timeout.minutes);
    options.admit = [](std::string_view target, const std::optional<std::string>& caller) {
        return access_admit_message(target, "MSG", caller).admitted;
    };
    options.status_line = [](std::string_view line) { print_outcome_line(line); };
    // Without services, `options.deliver` keeps whatever value RingOptions gave it.
    if (auto services = delivery_send_services()) {
        // What holds the message, said before the wait begins.
        services->diagnostic_line = [](std::string_view line) { (void)proto::emit_line(line); };
        // The closure must own the services, because `services` is destroyed at the end of this
        // block, before msg::run_ring is called. The diagnostic callback is set first so that it
        // moves along with them.
        options.deliver = [s = std::move(*services)](std::string_view target, std::string_view from,
                                                     std::string_view text, const std::filesystem::path& root) {
            return deliver_for_ring(target, from, text, root, s);
        };
    }
    return msg::run_ring(options);
}

}  // namespace vyn::cli
