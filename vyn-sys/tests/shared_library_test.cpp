#include "vyn/sys/shared_library.hpp"

#include <gtest/gtest.h>

namespace vyn::sys {
namespace {

TEST(SharedLibrary, ResolvesANameAndSaysWhyALibraryIsMissing) {
    auto libc = shared_library_open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error();
    auto* strlen_fn = reinterpret_cast<unsigned long (*)(const char*)>(libc->symbol("strlen"));
    ASSERT_NE(strlen_fn, nullptr);
    EXPECT_EQ(strlen_fn("four"), 4u);
    EXPECT_EQ(libc->symbol("no_such_symbol_in_libc"), nullptr);

    auto missing = shared_library_open("libvyn-no-such-library.so.9");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("libvyn-no-such-library.so.9"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vyn::sys
