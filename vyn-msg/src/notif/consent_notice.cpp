/*
 * Writes the notice that asks a person to allow or deny a capability for an agent, and posts it to
 * the notification store. The text names the request on its first line and offers a ready `vyn
 * grant add` command on the second, so values are escaped to keep them from adding lines of their
 * own.
 */
#include "vyn/msg/notif/consent_notice.hpp"

#include <fmt/format.h>

namespace vyn::msg {

namespace {

std::string consent_escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
        // for control bytes; the cast keeps them as text.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\u{{{:x}}}", byte);
        else
            out += ch;
    }
    return out;
}

bool consent_plain_word(std::string_view text) {
    // An empty word needs quotes too, or the flag would be left without a value.
    if (text.empty()) return false;
    for (char ch : text) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && std::string_view("-_.:/@=,+").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string consent_qual_fragment(std::string_view qualifier) {
    return fmt::format(" qual={}", consent_escape_controls(qualifier));
}

std::string consent_qualifier_flag(std::string_view qualifier) {
    if (consent_plain_word(qualifier)) return fmt::format(" --qualifier {}", qualifier);
    std::string quoted = "'";
    for (char ch : consent_escape_controls(qualifier)) {
        // A single quote cannot stand inside a single-quoted shell string, so the string is
        // closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    quoted += '\'';
    return fmt::format(" --qualifier {}", quoted);
}

std::string consent_text(const EscalationAsk& ask) {
    const std::string qual = ask.qualifier ? consent_qual_fragment(*ask.qualifier) : std::string();
    const std::string flag = ask.qualifier ? consent_qualifier_flag(*ask.qualifier) : std::string();
    return fmt::format(
        "consent-needed cap={} agent={} node={}{}\nallow always: `vyn grant add {} {}{}` \u2014 or answer "
        "once / "
        "dismiss to deny",
        consent_escape_controls(ask.capability), consent_escape_controls(ask.agent),
        consent_escape_controls(ask.node), qual, consent_escape_controls(ask.capability),
        consent_escape_controls(ask.agent), flag);
}

NotifOutcome<NotifPosted> consent_notice_post(const ConsentNoticeContext& ctx, const EscalationAsk& ask) {
    // Without both a store and an epoch nothing is posted, and the caller gets an error.
    if (!ctx.db || !ctx.epoch) return std::unexpected(std::string("consent notice: no notification store"));
    return notif_post_simple(*ctx.db, ctx.origin, *ctx.epoch, ctx.subnet, "consent", ask.agent,
                             consent_text(ask), ctx.audience, ctx.endpoint_root, ctx.now_ms, ctx.hooks);
}

}  // namespace vyn::msg
