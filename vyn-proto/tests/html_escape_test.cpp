#include <gtest/gtest.h>

#include "vyn/proto/html_escape.hpp"

namespace vyn::proto {
namespace {

TEST(HtmlEscape, TheFiveCharactersAndNothingElse) {
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // Already escaped text is escaped again: the page shows what the text says.
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("é\n\t/"), "é\n\t/");
    EXPECT_EQ(html_escape(""), "");
}

}  // namespace
}  // namespace vyn::proto
