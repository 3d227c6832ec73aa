#include "vyn/msg/message_page.hpp"

#include <fmt/format.h>

#include "vyn/proto/html_escape.hpp"

namespace vyn::msg {

namespace {

// An attachment's link comes from the message's sender, who may be another
// node: only a web address becomes a link, so no script address is clickable
// on a page of this node's origin.
bool attachment_link_is_web(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

}  // namespace

std::string message_attachments_html(std::span<const store::AttachmentRef> attachments) {
    if (attachments.empty()) return {};
    std::string html = "<h2>Attachments</h2><ul>";
    for (const auto& a : attachments) {
        if (attachment_link_is_web(a.url)) {
            html += "<li><a href=\"";
            proto::html_escape_into(html, a.url);
            html += "\">";
            proto::html_escape_into(html, a.name);
            html += fmt::format("</a> ({} bytes)</li>", a.bytes);
        } else {
            html += "<li>";
            proto::html_escape_into(html, a.name);
            html += " <code>";
            proto::html_escape_into(html, a.url);
            html += fmt::format("</code> ({} bytes)</li>", a.bytes);
        }
    }
    html += "</ul>";
    return html;
}

}  // namespace vyn::msg
