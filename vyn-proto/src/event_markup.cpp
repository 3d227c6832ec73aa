#include "vyn/proto/event_markup.hpp"

#include <algorithm>
#include <array>

#include "vyn/proto/markup_escape.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

constexpr std::string_view open_tag = "<EVENT";
constexpr std::string_view close_tag = "</EVENT>";

void append_attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    escape_attr_into(out, value);
    out += '"';
}

bool is_advisory(std::string_view name) {
    return std::ranges::find(advisory_attr_names, name) != std::end(advisory_attr_names);
}

std::size_t attrs_size(std::span<const EventAttrView> attrs) {
    std::size_t n = 0;
    for (const auto& [name, value] : attrs)
        n += name.size() + value.size() + 4;
    return n;
}

std::string render(std::string_view kind, std::optional<std::string_view> from,
                   std::span<const EventAttrView> attrs, std::string_view body) {
    std::string out;
    out.reserve(32 + kind.size() + (from ? from->size() + 8 : 0) + attrs_size(attrs) + body.size() +
                body.size() / 8);
    out += open_tag;
    append_attr(out, "type", kind);
    if (from) append_attr(out, "from", *from);
    for (const auto& [name, value] : attrs)
        append_attr(out, name, value);
    out += '>';
    escape_text_into(out, body);
    out += close_tag;
    return out;
}

}  // namespace

std::string render_event(std::string_view kind, std::span<const EventAttrView> attrs, std::string_view body) {
    return render(kind, std::nullopt, attrs, body);
}

std::string render_event(std::string_view kind, std::initializer_list<EventAttrView> attrs,
                         std::string_view body) {
    return render(kind, std::nullopt, std::span(attrs.begin(), attrs.size()), body);
}

std::string render_msg_event(std::string_view from, std::span<const EventAttrView> attrs,
                             std::string_view body) {
    return render("msg", from, attrs, body);
}

std::string render_msg_event(std::string_view from, std::initializer_list<EventAttrView> attrs,
                             std::string_view body) {
    return render("msg", from, std::span(attrs.begin(), attrs.size()), body);
}

std::string render_msg_event(std::string_view from, std::string_view body) {
    return render("msg", from, {}, body);
}

std::string render_user_msg_event(std::string_view from, std::string_view body) {
    return render("user-msg", from, {}, body);
}

std::vector<EventAttr> parse_event_attrs(std::string_view head) {
    std::vector<EventAttr> attrs;
    std::size_t pos = 0;
    while (true) {
        const std::size_t eq = head.find("=\"", pos);
        if (eq == std::string_view::npos) break;
        std::string_view name = head.substr(pos, eq - pos);
        if (const std::size_t blank = name.find_last_of(" \t"); blank != std::string_view::npos) {
            name = name.substr(blank + 1);
        }
        name = trim_unicode_white_space(name);
        const std::size_t value_start = eq + 2;
        const std::size_t close = head.find('"', value_start);
        if (close == std::string_view::npos) break;
        if (!name.empty()) {
            attrs.emplace_back(std::string(name),
                               unescape_attr(head.substr(value_start, close - value_start)));
        }
        pos = close + 1;
    }
    return attrs;
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
    text = trim_unicode_white_space(text);
    if (!text.starts_with(open_tag)) return std::nullopt;
    const std::string_view rest = text.substr(open_tag.size());
    // EVENT-PART chunks and any other hyphenated tag are not elements.
    if (rest.starts_with('-')) return std::nullopt;
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view head = rest.substr(0, gt);
    std::string_view tail = rest.substr(gt + 1);
    if (!tail.ends_with(close_tag)) return std::nullopt;
    tail.remove_suffix(close_tag.size());

    ParsedEvent event;
    event.attrs = parse_event_attrs(head);
    for (const auto& [name, value] : event.attrs) {
        if (name == "type") {
            event.kind = value;
            break;
        }
    }
    event.body = unescape_text(tail);
    return event;
}

std::optional<std::string> event_attr(const ParsedEvent& event, std::string_view name) {
    for (const auto& [n, value] : event.attrs) {
        if (n == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string> event_from_attr(const ParsedEvent& event) {
    return event_attr(event, "from");
}

bool is_event_markup(std::string_view text) {
    return text.starts_with("<EVENT ") && text.ends_with(close_tag);
}

bool is_reply_or_notify_kind(std::string_view kind) {
    return kind == "reply" || kind == "notify";
}

bool is_event_attr_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::optional<std::string> strip_event_advisory_attrs(std::string_view text) {
    if (!is_event_markup(text)) return std::nullopt;
    // A cheap look before parsing: most elements carry neither name.
    if (std::ranges::none_of(advisory_attr_names,
                             [&](std::string_view n) { return text.find(n) != std::string_view::npos; })) {
        return std::nullopt;
    }
    auto event = parse_event(text);
    if (!event) return std::nullopt;
    if (std::ranges::none_of(event->attrs, [](const EventAttr& a) { return is_advisory(a.first); })) {
        return std::nullopt;
    }

    std::string out;
    out.reserve(text.size());
    out += open_tag;
    for (const auto& [name, value] : event->attrs) {
        if (!is_advisory(name) && is_event_attr_name(name)) append_attr(out, name, value);
    }
    out += '>';
    escape_text_into(out, event->body);
    out += close_tag;
    return out;
}

namespace {

struct EmitterWord {
    std::string_view word;
    EmitterKind::Kind kind;
};
constexpr std::array<EmitterWord, 6> emitter_words{{
    {"ready_agent", EmitterKind::Kind::ReadyAgent},
    {"live_agent", EmitterKind::Kind::LiveAgent},
    {"psyche", EmitterKind::Kind::Psyche},
    {"worker", EmitterKind::Kind::Worker},
    {"vyn_node", EmitterKind::Kind::VynNode},
    {"presence_channel", EmitterKind::Kind::PresenceChannel},
}};
constexpr std::string_view shell_prefix = "shell:";

}  // namespace

EmitterKind parse_emitter_kind(std::string_view text) {
    for (const auto& w : emitter_words) {
        if (w.word == text) return {w.kind, {}};
    }
    if (text.starts_with(shell_prefix))
        return {EmitterKind::Kind::HostedShell, std::string(text.substr(shell_prefix.size()))};
    return {EmitterKind::Kind::Other, std::string(text)};
}

std::string emitter_kind_word(const EmitterKind& kind) {
    switch (kind.kind) {
        case EmitterKind::Kind::HostedShell:
            return std::string(shell_prefix) + kind.text;
        case EmitterKind::Kind::Other:
            return kind.text;
        default:
            for (const auto& w : emitter_words) {
                if (w.kind == kind.kind) return std::string(w.word);
            }
    }
    return {};
}

bool is_gateway_emitter(const EmitterKind& kind) {
    return kind.kind == EmitterKind::Kind::Other && kind.text == "gateway";
}

bool is_user_origin(const std::optional<EmitterKind>& kind) {
    return !kind || is_gateway_emitter(*kind);
}

std::string_view event_kind_word(bool user_msg, const std::optional<EmitterKind>& emitter) {
    return user_msg && is_user_origin(emitter) ? "user-msg" : "msg";
}

}  // namespace vyn::proto
