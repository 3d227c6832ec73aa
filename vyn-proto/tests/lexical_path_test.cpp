// Paths made absolute and clean by their text alone: relative ones against a
// base, dots and double dots, the root's parent, and the empty path.
#include <gtest/gtest.h>

#include <filesystem>

#include "vyn/proto/lexical_path.hpp"

namespace vyn::proto {
namespace {

namespace fs = std::filesystem;

TEST(LexicalPath, MakesAbsoluteAndCleansWithoutTheFileSystem) {
    const fs::path base = "/home/u/work";
    const struct {
        fs::path in;
        fs::path want;
    } cases[] = {
        {"./notes/./a/../b.txt", "/home/u/work/notes/b.txt"},
        {"../../../../x", "/x"},
        {"/../x/../../y/", "/y"},
        {"/a//b/./c/..", "/a/b"},
        {"no-such/link/..", "/home/u/work/no-such"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexical_absolute(c.in, base).value(), c.want) << c.in;
    EXPECT_EQ(lexical_absolute("", base).error(), "cannot make an empty path absolute");
    EXPECT_EQ(lexical_absolute("", base).error(), lexical_absolute("").error());
    EXPECT_EQ(lexical_absolute("a/./b").value(), fs::current_path() / "a" / "b");
}

}  // namespace
}  // namespace vyn::proto
