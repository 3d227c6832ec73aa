// Path-like words picked out of message texts.
#include <gtest/gtest.h>

#include "vyn/store/helperline/helper_lines.hpp"

namespace vyn::store {
namespace {

using Words = std::vector<std::string>;

TEST(HelperLinesExtract, KeepsPathLikeWordsOnce) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        Words want;
    } cases[] = {
        {"home, absolute with its comma, drive with slash",
         "see ~/x and /etc/hosts, or D:/x",
         5,
         {"~/x", "/etc/hosts", "D:/x"}},
        {"drive with backslash in brackets and a full stop",
         "see (C:\\work\\a.txt).",
         5,
         {"C:\\work\\a.txt"}},
        {"too short, digit drive, no slash, relative", "C:\\ 1:/x D:x C: a/b ./x / ~", 5, {}},
        {"the same path twice", "/a/b then /a/b. again", 5, {"/a/b"}},
        {"only removable characters", "(.) \"'`<>;,", 5, {}},
        {"wrappers peel in turns", "\"(/a/b.)\"; `</c/d>`", 5, {"/a/b", "/c/d"}},
        {"max stops early", "/a /b /c", 2, {"/a", "/b"}},
        {"max zero", "/a /b", 0, {}},
        {"unicode white space separates", "/a\u3000/b\u00a0/c\u2028/d", 5, {"/a", "/b", "/c", "/d"}},
        {"a bad byte is part of a word", "/a\xff /b", 5, {"/a\xff", "/b"}},
        {"inner full stops stay", "/a.b/c.d...", 5, {"/a.b/c.d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper_lines_extract(c.text, c.max), c.want);
    }
}

}  // namespace
}  // namespace vyn::store
