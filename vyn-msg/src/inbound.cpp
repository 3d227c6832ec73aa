/*
 * Turns a received body into the msg event shown to its recipient. Each render entry point goes
 * through msg_header_core, which re-renders a body that is already a msg event from the same
 * sender and wraps everything else as plain text in a new event. Advisory attributes are added on
 * this side, after any the sender wrote have been removed. The command-line variant then splits
 * the result into chunks.
 */
#include "vyn/msg/inbound.hpp"

#include <algorithm>

#include "vyn/proto/event_chunk.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::msg {

namespace {

bool is_advisory(std::string_view name) {
    return std::ranges::find(proto::advisory_attr_names, name) != std::end(proto::advisory_attr_names);
}

// The advisory attributes the receiving side adds, in their fixed order.
void append_advisory(std::vector<proto::EventAttrView>& attrs, const std::optional<std::string>& monics,
                     std::optional<std::string_view> trust_warning) {
    if (monics) attrs.emplace_back("mnemonics-json", *monics);
    if (trust_warning) attrs.emplace_back("trust-warning", *trust_warning);
}

std::filesystem::path home_tracked_root() {
    // With no tracked directory the path is empty, and rendering goes on with it rather than
    // failing.
    auto root = store::tracked_dir();
    return root ? std::move(*root) : std::filesystem::path{};
}

const MonicMatcher& default_matcher() {
    // Built once, on first use, and kept for the life of the process, so the returned reference
    // stays valid.
    static const MonicMatcher matcher = monic_match_json;
    return matcher;
}

}  // namespace

std::optional<std::string> monic_match_json(const std::filesystem::path& tracked_root,
                                            std::string_view recipient, std::string_view from,
                                            std::string_view body) {
    return store::monic_mnemonics_json(tracked_root, recipient, from, body);
}

std::optional<std::string> msg_event_rerender(const std::filesystem::path& tracked_root,
                                              std::string_view recipient, std::string_view from,
                                              std::string_view body,
                                              std::optional<std::string_view> trust_warning,
                                              const MonicMatcher& match) {
    // Strip before parsing, so that a sender cannot supply its own mnemonics or trust warning.
    // Without a stripped copy the body is parsed as it came.
    auto stripped = proto::strip_event_advisory_attrs(body);
    auto event = proto::parse_event(stripped ? std::string_view(*stripped) : body);
    if (!event || event->kind != "msg") return std::nullopt;
    // Only the carrier proves who sent a message: an element claiming another
    // sender is not re-rendered as that sender's.
    if (proto::event_from_attr(*event).value_or("") != from) return std::nullopt;

    // Matching runs on the inner text, not on the markup around it. An empty matcher means no
    // mnemonics. Every refusal above comes first, so a body handed back to msg_header_core has not
    // been matched yet.
    auto monics = match ? match(tracked_root, recipient, from, event->body) : std::nullopt;
    std::vector<proto::EventAttrView> attrs;
    attrs.reserve(event->attrs.size() + 2);
    bool seen_from = false;
    for (const auto& [name, value] : event->attrs) {
        // The type is given to render_event as "msg" below, so copying it here would write it
        // twice.
        if (name == "type" || is_advisory(name)) continue;
        if (name == "from") {
            // A second "from" could be read as the sender by a later parser.
            if (seen_from) continue;
            seen_from = true;
        }
        attrs.emplace_back(name, value);
    }
    append_advisory(attrs, monics, trust_warning);
    return proto::render_event("msg", attrs, event->body);
}

HeaderResult msg_header_core(const std::filesystem::path& tracked_root, std::string_view recipient,
                             std::string_view from, std::string_view body,
                             std::optional<std::string_view> trust_warning, const MonicMatcher& match) {
    if (proto::is_event_markup(body)) {
        if (auto text = msg_event_rerender(tracked_root, recipient, from, body, trust_warning, match))
            return {std::move(*text), true};
        // Anything else that looks like markup is the sender's text, shown as text.
    }
    // Reached by plain text and by markup that msg_event_rerender refused, such as another kind of
    // event or one naming a different sender. The whole body, tags included, is then the message
    // text under the carrier's sender.
    auto monics = match ? match(tracked_root, recipient, from, body) : std::nullopt;
    std::vector<proto::EventAttrView> attrs;
    append_advisory(attrs, monics, trust_warning);
    return {proto::render_msg_event(from, attrs, body), true};
}

std::string msg_header_render(std::string_view recipient, std::string_view from, std::string_view body) {
    return msg_header_core(home_tracked_root(), recipient, from, body, std::nullopt, default_matcher()).text;
}

std::vector<std::string> msg_header_render_cli(std::string_view recipient, std::string_view from,
                                               std::string_view body) {
    return event_chunk_lines(msg_header_render(recipient, from, body), header_cli_chunk_limit);
}

HeaderResult msg_header_render_wan(std::string_view recipient, std::string_view from, std::string_view body,
                                   std::optional<std::string_view> trust_warning) {
    return msg_header_core(home_tracked_root(), recipient, from, body, trust_warning, default_matcher());
}

std::vector<std::string> event_chunk_lines(std::string_view text, std::size_t limit) {
    // The limit counts bytes and is inclusive: a text of exactly that size stays in one piece, and
    // an empty text still gives one empty line.
    if (text.size() <= limit) return {std::string(text)};
    return proto::chunk_event(text, limit);
}

}  // namespace vyn::msg
