// Markup escaping and the context envelope. The escaping must match the
// ordered whole-text replacements exactly; a reference built literally from
// those replacements checks the one-pass codecs over many generated texts.
#include "vyn/proto/markup_escape.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vyn/proto/context_envelope.hpp"

namespace {

using namespace vyn::proto;

// Scans left to right and never rereads what it wrote, so "\r\r\n" with "\r\n" replaced by "\n"
// gives "\r\n", not a further collapse. `from` must not be empty: find would then match at `pos`
// without advancing it, and the loop would never end.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    // With no hit `pos` is still 0 and this copies the whole text; after a hit at the very end it
    // appends nothing.
    out.append(s, pos);
    return out;
}

// The order matters. The ampersand goes first, or the "&" of a fresh "&lt;" would be escaped again
// into "&amp;lt;". "\r\n" goes before "\r", or one line ending would give two breaks. `br` comes
// last so that its own "&" or "<" stays as written.
std::string reference_escape(std::string s, std::string_view br) {
    s = replaced(s, "&", "&amp;");
    s = replaced(s, "<", "&lt;");
    s = replaced(s, ">", "&gt;");
    s = replaced(s, "\"", "&quot;");
    s = replaced(s, "\r\n", "\n");
    s = replaced(s, "\r", "\n");
    return replaced(s, "\n", br);
}

// Breaks are read first, so "&lt;br&gt;" ends as the literal "<br>" and not as a newline. The
// ampersand comes last, so "&amp;lt;" yields "&lt;" and is not decoded a second time.
std::string reference_unescape(std::string s, std::string_view br) {
    s = replaced(s, br, "\n");
    s = replaced(s, "&lt;", "<");
    s = replaced(s, "&gt;", ">");
    s = replaced(s, "&quot;", "\"");
    return replaced(s, "&amp;", "&");
}

TEST(MarkupEscape, Examples) {
    EXPECT_EQ(escape_attr("say \"hi\" & go\r\nnow"), "say &quot;hi&quot; &amp; go&#10;now");
    EXPECT_EQ(escape_text("say \"hi\" & go\r\nnow"), "say &quot;hi&quot; &amp; go<br>now");
    EXPECT_EQ(escape_attr("a\rb"), "a&#10;b");
    EXPECT_EQ(escape_text("a\rb"), "a<br>b");
    EXPECT_EQ(unescape_attr(escape_attr("a\rb")), "a\nb");
    EXPECT_EQ(escape_text("<br>"), "&lt;br&gt;");
    EXPECT_EQ(unescape_text("&lt;br&gt;"), "<br>");
    EXPECT_EQ(escape_attr("it's\ta 'tab'"), "it's\ta 'tab'");
    // The lone "\r" and the "\r\n" pair count as two line endings, hence two breaks.
    EXPECT_EQ(escape_attr("\r\r\n"), "&#10;&#10;");
}

TEST(MarkupEscape, UnescapeIsOneLevelAndNarrow) {
    // Each unescape knows just its own break form: "&#10;" means nothing to the text codec, nor
    // "<br>" to the attribute codec.
    EXPECT_EQ(unescape_text("a&#10;b"), "a&#10;b");
    EXPECT_EQ(unescape_attr("a<br>b"), "a<br>b");
    EXPECT_EQ(unescape_attr("&amp;quot;"), "&quot;");
    EXPECT_EQ(unescape_text("&amp;lt;"), "&lt;");
    EXPECT_EQ(unescape_attr("&amp;#10;"), "&#10;");
    EXPECT_EQ(unescape_text("&#39;&nbsp;&#x3C;&LT;<BR>"), "&#39;&nbsp;&#x3C;&LT;<BR>");
    // An entity without its semicolon stays as it is, while the complete "&gt;" beside it is
    // decoded.
    EXPECT_EQ(unescape_text("&lt&gt;&"), "&lt>&");
}

TEST(MarkupEscape, MatchesOrderedReplacementsOnGeneratedTexts) {
    // An alphabet dense in the characters that make up entities and breaks.
    const std::string_view pieces[] = {"&",    "<",     ">",     "\"",   "\r",     "\n", "a", ";",
                                       "#",    "1",     "0",     "l",    "t",      "g",  "b", "r",
                                       "&lt;", "&amp;", "&#10;", "<br>", "&quot;", "é"};
    std::mt19937 rng(12345);
    // Both bounds are inclusive, hence the minus one; a length of 0 lets the empty text through as
    // well.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 12);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (std::size_t k = len(rng); k > 0; --k)
            s += pieces[pick(rng)];
        ASSERT_EQ(escape_attr(s), reference_escape(s, "&#10;")) << s;
        ASSERT_EQ(escape_text(s), reference_escape(s, "<br>")) << s;
        // Unescaping the raw text, not just escaped output, covers stray and half-built entities.
        ASSERT_EQ(unescape_attr(s), reference_unescape(s, "&#10;")) << s;
        ASSERT_EQ(unescape_text(s), reference_unescape(s, "<br>")) << s;
        // round trip: only line endings are normalised
        const std::string normal = replaced(replaced(s, "\r\n", "\n"), "\r", "\n");
        ASSERT_EQ(unescape_attr(escape_attr(s)), normal) << s;
        ASSERT_EQ(unescape_text(escape_text(s)), normal) << s;
    }
}

TEST(ContextEnvelope, Sections) {
    // Once a section is found, the text around it is dropped.
    EXPECT_EQ(split_context_envelope("x <project-context>\n  proj \n</project-context> y"),
              (ContextEnvelope{std::nullopt, "proj"}));
    EXPECT_EQ(split_context_envelope("  \u3000plain text\n"), (ContextEnvelope{"plain text", std::nullopt}));
    // a live section without its closing tag counts as absent
    EXPECT_EQ(split_context_envelope(" <live-context>open "),
              (ContextEnvelope{"<live-context>open", std::nullopt}));
    // The first of two live sections wins, and an empty section reads as "", distinct from an
    // absent one.
    EXPECT_EQ(split_context_envelope("<live-context>one</live-context><live-context>two</live-context>"
                                     "<project-context></project-context>"),
              (ContextEnvelope{"one", ""}));
    // The opening tag must match exactly, so one carrying attributes is not found.
    EXPECT_EQ(extract_tag_content("<live-context a=\"1\">x</live-context>", "live-context"), std::nullopt);
    // the closing tag is sought after the opening one
    EXPECT_EQ(extract_tag_content("</t> <t> x </t>", "t"), "x");
}

}  // namespace
