// The built executable answers --version: the smallest end-to-end check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

TEST(Version, PrintsNameAndVersion) {
    EXPECT_EQ(run(std::string(VYN_BINARY) + " --version"), "vyn 0.70.0\n");
}

}  // namespace
