// The program's own path, and the PATH probe that adds no extension.
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/core/program_path.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::program_path_test {
namespace {

namespace fs = std::filesystem;

TEST(OwnProgramPath, IsTheRunningExecutable) {
    EXPECT_EQ(fs::path(own_program_path()), fs::read_symlink("/proc/self/exe"));
}

TEST(ProgramOnPath, FindsExactlyTheNameGiven) {
    test_support::TempDir dir;
    { std::ofstream(dir.path / "tool.sh") << "#!/bin/sh\n"; }
    {
        const std::string path = "/nonexistent-vyn-dir:" + dir.path.string();
        test_support::ScopedEnv env("PATH", path.c_str());
        EXPECT_TRUE(program_on_path("tool.sh"));
        EXPECT_FALSE(program_on_path("tool"));  // no extension is tried
        EXPECT_FALSE(program_on_path("absent"));
        EXPECT_FALSE(program_on_path(""));
        // The name is joined to each directory as text, never taking its place.
        EXPECT_FALSE(program_on_path((dir.path / "tool.sh").string()));
    }
    test_support::ScopedEnv unset("PATH", nullptr);
    EXPECT_FALSE(program_on_path("tool.sh"));
}

}  // namespace
}  // namespace vyn::cli::program_path_test
