#include "vyn/sys/shared_library.hpp"

#include <dlfcn.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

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

namespace vyn::sys {
namespace {

std::vector<std::byte> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// A library carried as bytes is opened from memory and used like one opened
// by name; bytes that are no shared object are refused with the label, and
// nothing of them is mapped.
TEST(SharedLibrary, OpensAnImageFromMemoryAndRefusesBytesThatAreNoLibrary) {
    Dl_info where{};
    // The address of the loaded libm's own function (not a stub of this binary's).
    auto libm = shared_library_open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    auto* cosine = reinterpret_cast<double (*)(double)>(libm->symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(cosine), &where), 0);
    const auto image = file_bytes(where.dli_fname);
    ASSERT_GT(image.size(), 1000u) << where.dli_fname;
    auto lib = shared_library_open_image("vyn-test-image", image);
    ASSERT_TRUE(lib) << lib.error();
    auto* carried = reinterpret_cast<double (*)(double)>(lib->symbol("cos"));
    ASSERT_NE(carried, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(carried), reinterpret_cast<void*>(cosine)) << "opened anew, not the loaded one";
    EXPECT_EQ(carried(0.5), cosine(0.5));

    for (const std::string_view junk : {std::string_view("not an object at all"), std::string_view()}) {
        const auto bytes = std::as_bytes(std::span(junk.data(), junk.size()));
        auto refused = shared_library_open_image("vyn-junk-image", bytes);
        ASSERT_FALSE(refused) << junk;
        EXPECT_TRUE(refused.error().starts_with("vyn-junk-image: ")) << refused.error();
    }
}

}  // namespace
}  // namespace vyn::sys
