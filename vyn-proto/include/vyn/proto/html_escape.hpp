#pragma once
// Text put into the HTML pages of the local web server: & < > " ' become
// &amp; &lt; &gt; &quot; &#39;, so a name or a link from a message can stand in
// element text and in a quoted attribute value alike.

#include <string>
#include <string_view>

namespace vyn::proto {

std::string html_escape(std::string_view text);
void html_escape_into(std::string& out, std::string_view text);

}  // namespace vyn::proto
