// `vyn msg show <ID>`: one message this node holds, found by its short id in the
// message index and then the owner's spool or io-log, shown without its EVENT
// wrapper, as text lines or as one MessageView record. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/message_locate.hpp"
#include "vyn/store/serving/serving_codec.hpp"

namespace vyn::msg {

struct MessageView {
    std::string short_id;
    std::string owner;  // the recipient that holds it
    std::string from;
    std::int64_t created_at_ms = 0;
    std::optional<std::string> reply_to;
    std::string source;  // "spool" or "io-log"
    std::string body;    // without its EVENT wrapper
    std::vector<store::AttachmentRef> attachments;
    // Typed into its session in part and stopped (why): kept, never typed again.
    std::optional<std::string> parked;
    // Waiting for a person's line at the owner's prompt: what holds it and frees it.
    std::optional<std::string> held;
    bool operator==(const MessageView&) const = default;
};

// The stored body's inner text, unescaped, when it is EVENT markup with a
// body; otherwise (not EVENT markup, or an empty inner body) the stored body
// whole.
std::string unwrap_event_body(std::string_view stored);

MessageView message_view_from(store::LocatedMessage found);

// The text form: the head line, "in reply to:", one line per attachment, "---"
// and the body, each line ending with a line break.
std::string message_view_text(const MessageView& view);

// The streams of one run of the verb, kept apart so the caller decides how to
// write them (and tests can read them).
struct MsgShowResult {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error, whole lines
};

// The verb over a given home. `terminal` means standard output is a terminal:
// the text form then shows control characters as visible escapes.
MsgShowResult msg_show_in(const store::Path& home, std::string_view id, bool json, bool terminal);

// The verb as the command runs it: the home from the environment, the result
// written to the standard streams. Returns the exit status, 0 or 1.
int msg_show(std::string_view id, bool json);

}  // namespace vyn::msg

template <>
struct vyn::proto::Codec<vyn::msg::MessageView> {
    using R = vyn::msg::MessageView;
    static constexpr auto fields = std::tuple{
        field("short_id", &R::short_id),
        field("owner", &R::owner),
        field("from", &R::from),
        field("created_at_ms", &R::created_at_ms),
        field("reply_to", &R::reply_to, omitted, default_none),
        field("source", &R::source),
        field("body", &R::body),
        field("attachments", &R::attachments, omitted, default_empty),
        field("parked", &R::parked, omitted, default_none),
        field("held", &R::held, omitted, default_none),
    };
};
