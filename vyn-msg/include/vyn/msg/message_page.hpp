// Pieces of the local web server's page of one message, rendered from the
// located message alone (no I/O), so the server only assembles and sends them.
#pragma once

#include <span>
#include <string>

#include "vyn/store/serving/registry.hpp"

namespace vyn::msg {

// "<h2>Attachments</h2><ul>" and one
// "<li><a href="<url>"><name></a> (<bytes> bytes)</li>" per attachment in order,
// then "</ul>"; url and name HTML-escaped. A url that is no http or https
// address is shown, not linked: "<li><name> <code><url></code> (<bytes> bytes)</li>".
// No attachments: the empty text.
std::string message_attachments_html(std::span<const store::AttachmentRef> attachments);

}  // namespace vyn::msg
