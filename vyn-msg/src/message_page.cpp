#include "vyn/msg/message_page.hpp"

#include <fmt/format.h>

#include "vyn/proto/html_escape.hpp"

namespace vyn::msg {

std::string message_attachments_html(std::span<const store::AttachmentRef> attachments) {
    if (attachments.empty()) return {};
    std::string html = "<h2>Attachments</h2><ul>";
    for (const auto& a : attachments) {
        html += "<li><a href=\"";
        proto::html_escape_into(html, a.url);
        html += "\">";
        proto::html_escape_into(html, a.name);
        html += fmt::format("</a> ({} bytes)</li>", a.bytes);
    }
    html += "</ul>";
    return html;
}

}  // namespace vyn::msg
