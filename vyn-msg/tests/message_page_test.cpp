#include <gtest/gtest.h>

#include <vector>

#include "vyn/msg/message_page.hpp"

namespace vyn::msg {
namespace {

TEST(MessagePage, TheAttachmentsSection) {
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
}

}  // namespace
}  // namespace vyn::msg
