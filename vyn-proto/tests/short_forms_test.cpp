// Short forms are found only outside code; the fence and backtick-run rules
// are where a scanner goes wrong, so they get the most cases.
#include "vyn/proto/short_forms.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyn::proto;

using Targets = std::vector<std::string>;

TEST(DispatchDirectives, Found) {
    EXPECT_EQ(parse_dispatch_directives("ok @<reviewer,builder please review@> done"),
              (std::vector<DispatchDirective>{{{"reviewer", "builder"}, "please review"}}));
    // split at the first blank; a tab is no split but is trimmed from a target
    EXPECT_EQ(parse_dispatch_directives("@<a,\tb,,c x y @>"),
              (std::vector<DispatchDirective>{{{"a", "b", "c"}, "x y "}}));
    EXPECT_EQ(parse_dispatch_directives("@<a,b\u3000 hi@>@<c  body@>"),
              (std::vector<DispatchDirective>{{{"a", "b"}, "hi"}, {{"c"}, " body"}}));
}

TEST(DispatchDirectives, Refused) {
    for (std::string_view t : {"@<reviewer@>", "@< ,, hello@>", "@<reviewer    @>", "@<reviewer hi",
                               "@< a hi@>", "@<reviewer hi @<b x", "@>@<"}) {
        EXPECT_TRUE(parse_dispatch_directives(t).empty()) << t;
    }
    // an unclosed directive ends the scan: nothing after it either
    EXPECT_TRUE(parse_dispatch_directives("@<a hi\n`@>` @<b there").empty());
}

TEST(DispatchDirectives, CodeHidesMarkers) {
    const std::string fenced = "```\n@<a in fence@>\n```\n@<b after fence@>";
    EXPECT_EQ(parse_dispatch_directives(fenced), (std::vector<DispatchDirective>{{{"b"}, "after fence"}}));
    const std::string indented = "  ```python\n@<a x@>\n  ```\n";
    EXPECT_TRUE(parse_dispatch_directives(indented).empty());
    EXPECT_TRUE(parse_dispatch_directives("use `@<a x@>` like this").empty());
    // a close marker inside code does not close a directive opened outside
    EXPECT_EQ(parse_dispatch_directives("@<a one `@>` two@>"),
              (std::vector<DispatchDirective>{{{"a"}, "one `@>` two"}}));
}

TEST(CodeRanges, Fences) {
    // four backticks are not closed by three, but by four or five
    const std::string t = "````\na\n```\nb\n`````\nafter\n";
    EXPECT_EQ(fenced_code_ranges(t), (std::vector<CodeRange>{{0, 19}}));
    EXPECT_EQ(t.substr(19), "after\n");
    // an unclosed fence runs to the end; a closing line never opens a new fence
    EXPECT_EQ(fenced_code_ranges("x\n```\ny"), (std::vector<CodeRange>{{2, 7}}));
    EXPECT_EQ(fenced_code_ranges("```\n```\n```"), (std::vector<CodeRange>{{0, 8}, {8, 11}}));
    EXPECT_TRUE(fenced_code_ranges("``\nx\n``").empty());
    EXPECT_TRUE(fenced_code_ranges("a ```\n").empty());  // not at the line start
}

TEST(CodeRanges, InlineSpans) {
    // two backticks close only at a run of exactly two on the same line
    EXPECT_EQ(inline_code_ranges("a ``b ` c``` d`` e", {}), (std::vector<CodeRange>{{2, 16}}));
    EXPECT_TRUE(inline_code_ranges("a ``b\nc`` d", {}).empty());
    EXPECT_EQ(inline_code_ranges("`x` and `y`", {}), (std::vector<CodeRange>{{0, 3}, {8, 11}}));
    // an unmatched run is plain text and the scan resumes after it
    EXPECT_EQ(inline_code_ranges("`` a `b`", {}), (std::vector<CodeRange>{{5, 8}}));
    // backticks of a fence are not inline openers
    const std::string t = "```\n`a\n```\n`b`";
    EXPECT_EQ(code_ranges(t), (std::vector<CodeRange>{{0, 11}, {11, 14}}));
    EXPECT_TRUE(in_ranges(code_ranges(t), 10));
    EXPECT_TRUE(in_ranges(code_ranges(t), 13));
    EXPECT_FALSE(in_ranges(code_ranges(t), 14));
}

TEST(SealSpans, Pairs) {
    EXPECT_EQ(parse_seal_spans("a ;;b;; c ;;d"), (std::vector<SealSpan>{{"b", false}, {"d", true}}));
    EXPECT_EQ(parse_seal_spans("x ;; keep spaces ;;"), (std::vector<SealSpan>{{" keep spaces ", false}}));
    EXPECT_TRUE(parse_seal_spans(";;   ;;").empty());
    EXPECT_TRUE(parse_seal_spans(";;;;").empty());
    EXPECT_TRUE(parse_seal_spans("no markers").empty());
    // ";;;" is one marker and a lone ";": the open span holds that ";"
    EXPECT_EQ(parse_seal_spans(";;;"), (std::vector<SealSpan>{{";", true}}));
    // the blank span is dropped but still consumes its pair of markers
    EXPECT_EQ(parse_seal_spans(";; ;;x;;y"), (std::vector<SealSpan>{{"y", true}}));
}

TEST(SealSpans, CodeHidesMarkers) {
    // a ";;" in inline code pairs with nothing
    EXPECT_EQ(parse_seal_spans("a ;;b `;;` c;; d"), (std::vector<SealSpan>{{"b `;;` c", false}}));
    EXPECT_EQ(parse_seal_spans("```\n;;x;;\n```\n;;y"), (std::vector<SealSpan>{{"y", true}}));
}

}  // namespace
