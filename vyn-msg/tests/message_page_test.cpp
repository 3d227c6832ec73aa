/*
 * Compares the HTML list of a message's attachments with exact strings, covering the empty list,
 * escaping of names and addresses, and the choice between a link and plain text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vyn/msg/message_page.hpp"

namespace vyn::msg {
namespace {

TEST(MessagePage, TheAttachmentsSection) {
    // With no attachments even the heading is left out.
    EXPECT_EQ(message_attachments_html({}), "");
    const std::vector<store::AttachmentRef> refs{
        {"a b.txt", "http://localhost:7/n/f/a%20b.txt", 3},
        {"<script>\"x\"&'y'", "http://localhost:7/n/f/q?a=1&b=\"2\"", 0},
    };
    EXPECT_EQ(message_attachments_html(refs),
              "<h2>Attachments</h2><ul>"
              "<li><a href=\"http://localhost:7/n/f/a%20b.txt\">a b.txt</a> (3 bytes)</li>"
              "<li><a href=\"http://localhost:7/n/f/q?a=1&amp;b=&quot;2&quot;\">"
              "&lt;script&gt;&quot;x&quot;&amp;&#39;y&#39;</a> (0 bytes)</li>"
              "</ul>");
    // A sender's script or data address is shown as text, never linked.
    const std::vector<store::AttachmentRef> hostile{
        {"x", "javascript:alert(1)", 1}, {"y", " JavaScript:alert(1)", 2}, {"z", "data:text/html,<b>", 3},
        {"w", "HTTPS://example.invalid/w", 4}};
    EXPECT_EQ(message_attachments_html(hostile),
              "<h2>Attachments</h2><ul>"
              "<li>x <code>javascript:alert(1)</code> (1 bytes)</li>"
              "<li>y <code> JavaScript:alert(1)</code> (2 bytes)</li>"
              "<li>z <code>data:text/html,&lt;b&gt;</code> (3 bytes)</li>"
              "<li><a href=\"HTTPS://example.invalid/w\">w</a> (4 bytes)</li>"
              "</ul>");
}

}  // namespace
}  // namespace vyn::msg
