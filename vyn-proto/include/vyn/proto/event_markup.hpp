#pragma once
// EVENT markup: every message, reply or notification handed to an agent
// session travels as one single-line element
//
//   <EVENT type="msg" from="a1" msg-id="k7">body</EVENT>
//
// with values escaped as attribute values and the body as element text. A
// text that does not parse is plain text to the caller, never an error.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::proto {

// One attribute to render: names are fixed by callers and written unchanged.
using EventAttrView = std::pair<std::string_view, std::string_view>;
// One parsed attribute, value unescaped.
using EventAttr = std::pair<std::string, std::string>;

struct ParsedEvent {
    std::vector<EventAttr> attrs;     // in order of appearance, "type" included, duplicates kept
    std::optional<std::string> kind;  // the first "type" attribute
    std::string body;                 // unescaped
    bool operator==(const ParsedEvent&) const = default;
};

inline constexpr std::string_view advisory_attr_names[] = {"mnemonics-json", "trust-warning"};

std::string render_event(std::string_view kind, std::span<const EventAttrView> attrs, std::string_view body);
std::string render_event(std::string_view kind, std::initializer_list<EventAttrView> attrs,
                         std::string_view body);

// Kind "msg", "from" first after "type", then the further attributes.
std::string render_msg_event(std::string_view from, std::span<const EventAttrView> attrs,
                             std::string_view body);
std::string render_msg_event(std::string_view from, std::initializer_list<EventAttrView> attrs,
                             std::string_view body);
std::string render_msg_event(std::string_view from, std::string_view body);
// Kind "user-msg" with the single attribute "from".
std::string render_user_msg_event(std::string_view from, std::string_view body);

// The element in `text` (white space around it allowed), or nothing.
std::optional<ParsedEvent> parse_event(std::string_view text);
// The attributes of an element head: the text between "<EVENT" and the first ">".
std::vector<EventAttr> parse_event_attrs(std::string_view head);

// The value of the first attribute named exactly `name`.
std::optional<std::string> event_attr(const ParsedEvent& event, std::string_view name);
std::optional<std::string> event_from_attr(const ParsedEvent& event);

// Begins with "<EVENT " and ends with "</EVENT>", untrimmed.
bool is_event_markup(std::string_view text);
bool is_reply_or_notify_kind(std::string_view kind);
// Not empty; ASCII letters, digits, "-" and "_" only.
bool is_event_attr_name(std::string_view name);

// The element without its advisory attributes, re-rendered canonically; nothing
// when the text is not an element or carries no advisory attribute.
std::optional<std::string> strip_event_advisory_attrs(std::string_view text);

// Who emits a line or a message.
struct EmitterKind {
    enum class Kind { ReadyAgent, LiveAgent, Psyche, Worker, VynNode, PresenceChannel, HostedShell, Other };
    Kind kind = Kind::Other;
    std::string text;  // HostedShell: the text after "shell:"; Other: the whole text
    bool operator==(const EmitterKind&) const = default;
};

// Never fails: an unknown word is Other.
EmitterKind parse_emitter_kind(std::string_view text);
// The text form parse_emitter_kind reads back.
std::string emitter_kind_word(const EmitterKind& kind);
bool is_gateway_emitter(const EmitterKind& kind);
// No emitter kind, or the gateway.
bool is_user_origin(const std::optional<EmitterKind>& kind);
// "user-msg" when the send is flagged as the user's own and comes from a user
// origin; "msg" otherwise.
std::string_view event_kind_word(bool user_msg, const std::optional<EmitterKind>& emitter);

}  // namespace vyn::proto
