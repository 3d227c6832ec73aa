/*
 * Looks up one message by its short id and prints it as text or JSON. msg_show finds the home
 * directory and does the writing, while msg_show_in does the lookup and returns status, output and
 * error text without printing. A located message becomes a MessageView, which gains a parked or
 * held note if it is still in the spool, and both output forms are made from that view.
 */
#include "vyn/msg/message_show.hpp"

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/line_hold.hpp"
#include "vyn/store/spool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "vyn/msg/held_line.hpp"
#include "vyn/msg/safe_text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::msg {

std::string unwrap_event_body(std::string_view stored) {
    auto event = proto::parse_event(stored);
    // Text that does not parse as an event, or an event with an empty body, is shown exactly as
    // stored, so the reader never gets a blank message in place of markup.
    if (!event || event->body.empty()) return std::string(stored);
    // The body as it was sent (and as the other views show it): `>>` in a
    // shell line, not the markup's `&gt;&gt;`.
    return std::move(event->body);
}

namespace {

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Takes the located message by value and moves its fields out. The parked and held notes are not
// set here, since they depend on the spool and the prompt as they are now; msg_show_in fills them
// in.
MessageView message_view_from(store::LocatedMessage found) {
    MessageView view;
    view.short_id = std::move(found.short_id);
    view.owner = std::move(found.owner);
    view.from = std::move(found.from_id);
    view.created_at_ms = found.created_at;
    view.reply_to = std::move(found.reply_to);
    view.source = std::move(found.source);
    view.body = unwrap_event_body(found.body);
    view.attachments = std::move(found.attachments);
    return view;
}

std::string message_view_text(const MessageView& view) {
    std::string out = fmt::format("{} from {} to {} at {}ms [{}]\n", view.short_id, view.from, view.owner,
                                  view.created_at_ms, view.source);
    if (view.reply_to) out += fmt::format("in reply to: {}\n", *view.reply_to);
    if (view.parked) out += fmt::format("parked: not typed whole ({}); never typed again\n", *view.parked);
    if (view.held) out += fmt::format("held: {}\n", *view.held);
    for (const auto& a : view.attachments)
        out += fmt::format("attachment: {} {} ({} bytes)\n", a.name, a.url, a.bytes);
    out += "---\n";
    out += view.body;
    out += '\n';
    return out;
}

MsgShowResult msg_show_in(const store::Path& home, std::string_view id, bool json, bool terminal) {
    MsgShowResult r;
    auto fail = [&](std::string text) {
        r.status = 1;
        r.err = proto::with_trailing_newline(text);
        return r;
    };
    // Checked before anything is read from home; msg_show relies on this order when it has no home
    // to pass.
    if (!store::is_short_id(id)) {
        // The id is not a short id, so it may hold anything: show it in one line.
        return fail(
            proto::escape_line(fmt::format("MSG_ID_INVALID: {} is not a short-ID (base32, no 0/1/8)", id)));
    }
    auto outcome = store::message_locate(home, id);
    if (!outcome) return fail(fmt::format("MSG_READ_ERROR: {}: {}", id, outcome.error().text()));
    if (auto* miss = std::get_if<store::LocateMiss>(&*outcome)) {
        return fail(
            fmt::format("MSG_NOT_FOUND: {} (this node holds no message with that id)\n{}", id, miss->text()));
    }
    auto view = message_view_from(std::get<store::LocatedMessage>(std::move(*outcome)));
    // Only a message still in the spool can be waiting to be typed, so other sources get no note.
    // A parked reason wins over a hold, because a parked message is not typed even after the
    // prompt is free. If the owner's directory cannot be resolved, the message is shown without a
    // note.
    if (view.source == "spool") {
        if (auto dir = store::endpoint_dir_in(store::join_endpoint_root(home), view.owner)) {
            if (auto parked = store::spool_parked_reason(*dir, view.short_id); parked && *parked)
                view.parked = std::move(**parked);
            else if (auto held = store::line_hold_read(home, view.owner))
                view.held = held_by_line_text(view.owner, held->since_ms, wall_ms(),
                                              held->by == store::LineHold::LeftByLane);
        }
    }
    if (json) {
        // The strict handler throws on invalid UTF-8 before r.out is assigned, so a failure leaves
        // no partial JSON on the output.
        try {
            // Strict: a body that is not UTF-8 is reported, never replaced silently.
            r.out = proto::encode_record(view).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
            r.out += '\n';
        } catch (const std::exception& e) {
            return fail(fmt::format("MSG_JSON_ERROR: {}", e.what()));
        }
        return r;
    }
    r.out = shown_text(message_view_text(view), terminal);
    return r;
}

int msg_show(std::string_view id, bool json) {
    MsgShowResult r;
    auto home = store::home_dir();
    // A malformed id is reported as such even when home is unavailable: msg_show_in rejects it
    // before using the path, so the empty one is never read.
    if (home || !store::is_short_id(id)) {
        r = msg_show_in(home.value_or(store::Path{}), id, json, stdout_is_terminal());
    } else {
        r.status = 1;
        r.err = fmt::format("MSG_READ_ERROR: {}: {}\n", id, home.error().text());
    }
    if (!r.out.empty()) (void)sys::write_std(sys::StdStream::Out, r.out);
    if (!r.err.empty()) {
        auto lock = proto::lock_stderr();
        (void)sys::write_std(sys::StdStream::Err, r.err);
    }
    return r.status;
}

}  // namespace vyn::msg
