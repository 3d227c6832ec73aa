/*
 * Answers a request for one stored message, as an HTML page or, when the query has a json
 * parameter, as a JSON object. serve_message decodes and checks the id, looks the message up under
 * the home directory, unwraps its body and picks the format. message_facet_id applies the same
 * one-segment decoding to a whole path, to find which message of this node it names.
 */
#include "vyn/web/routes/message_page.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/msg/message_page.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/html_escape.hpp"
#include "vyn/store/message_locate.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/web/docs/docs_root.hpp"

namespace vyn::web {

namespace {

using proto::html_escape;

// The id is written into the markup as it stands, so the caller must have passed it through
// is_short_id first. The sender, owner, reply id and body are escaped here.
std::string message_html(std::string_view id, const store::LocatedMessage& m, std::string_view body) {
    std::string page = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Message {0}</title></head><body>"
        "<h1>Message {0}</h1><p>from <code>{1}</code> to <code>{2}</code></p>",
        id, html_escape(m.from_id), html_escape(m.owner));
    if (m.reply_to) {
        const std::string r = html_escape(*m.reply_to);
        // The link is relative, so it keeps the node prefix without knowing it: from /n/m/abc,
        // "../m/xyz" leads to /n/m/xyz.
        page += fmt::format("<p>in reply to <a href=\"../m/{0}\"><code>{0}</code></a></p>", r);
    }
    page += "<pre>" + html_escape(body) + "</pre>";
    page += msg::message_attachments_html(m.attachments);
    page += "</body></html>\n";
    return page;
}

}  // namespace

// Only the parameter name counts, not its value: "a=1&json=0" is true, "jsonp=1" is false. Names
// are compared as raw text, without percent-decoding.
bool query_has_json_flag(const std::optional<std::string>& query) {
    if (!query) return false;
    std::string_view rest = *query;
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        if (param.substr(0, param.find('=')) == "json") return true;
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

// For node "foo", "/Foo/m/abc/x" yields "abc". The node segment is decoded and compared ignoring
// ASCII case, while "m/" must appear literally. An empty id yields nullopt.
std::optional<std::string> message_facet_id(std::string_view path, std::string_view node_name) {
    while (path.starts_with('/'))
        path.remove_prefix(1);
    const auto first = path.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto node = decode_one_segment(path.substr(0, first));
    if (!node || ascii_lower(*node) != ascii_lower(node_name)) return std::nullopt;
    std::string_view rest = path.substr(first + 1);
    if (!rest.starts_with("m/")) return std::nullopt;
    rest.remove_prefix(2);
    return decode_one_segment(rest.substr(0, rest.find('/')));
}

WebRoute serve_message(const std::filesystem::path& home, std::string_view rest,
                       const std::optional<std::string>& query, bool head) {
    auto ready = [](HttpResponse r) { return WebRoute{route::Ready{std::move(r)}}; };
    // Text after the id's own segment is ignored, so "abc/x" serves message "abc".
    const auto id = decode_one_segment(rest.substr(0, rest.find('/')));
    if (!id) return ready(web_text_response(400, "BAD_PATH: expected one message-id segment\n", head));
    const std::string not_found = "NOT_FOUND: message " + *id + "\n";
    // A malformed id gets the same 404 as an absent message, and the store is not searched for it.
    if (!store::is_short_id(*id)) return ready(web_text_response(404, not_found, head));
    auto located = store::message_locate(home, *id);
    if (!located)
        return ready(web_text_response(500, "MESSAGE_READ_FAIL: " + located.error().text() + "\n", head));
    // The reason for the miss goes to the emitted line only; the client sees the plain 404.
    if (const auto* miss = std::get_if<store::LocateMiss>(&*located)) {
        (void)proto::emit_line("MSG_FACET_MISS: " + miss->text());
        return ready(web_text_response(404, not_found, head));
    }
    const auto& m = std::get<store::LocatedMessage>(*located);
    // A stored body that parses as an event is shown by its inner body; other text is shown as
    // stored.
    const auto event = proto::parse_event(m.body);
    const std::string body = event ? event->body : m.body;

    if (query_has_json_flag(query)) {
        // The ordered type writes the keys in the order they are set below.
        nlohmann::ordered_json j;
        j["short_id"] = m.short_id;
        j["owner"] = m.owner;
        j["from"] = m.from_id;
        j["created_at_ms"] = m.created_at;
        // An absent reply target is written as null, so the key is present in each object.
        j["reply_to"] = m.reply_to ? nlohmann::ordered_json(*m.reply_to) : nlohmann::ordered_json(nullptr);
        j["source"] = m.source;
        j["body"] = body;
        j["attachments"] = nlohmann::ordered_json::array();
        for (const auto& a : m.attachments)
            j["attachments"].push_back({{"name", a.name}, {"url", a.url}, {"bytes", a.bytes}});
        std::string text;
        // The strict handler throws on text that is not valid UTF-8. Catching it here turns one
        // unprintable message into a 500 reply instead of an escaping exception.
        try {
            text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const std::exception& e) {
            return ready(
                web_text_response(500, std::string("MESSAGE_RENDER_FAIL: ") + e.what() + "\n", head));
        }
        return ready(web_static_response(200, "application/json", std::move(text), head));
    }
    return ready(web_static_response(200, "text/html; charset=utf-8", message_html(*id, m, body), head));
}

}  // namespace vyn::web
