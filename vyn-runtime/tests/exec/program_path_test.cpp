#include "vyn/runtime/exec/program_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/runtime/manifest/idle_translation_binary.hpp"
#include "vyn/testing/fixtures.hpp"

using namespace vyn::runtime;
namespace fs = std::filesystem;

using vyn::test_support::TempDir;

TEST(ProgramPath, ResolvesAgainstTheInstallDirectory) {
    TempDir dir;
    const fs::path& d = dir.path;
    std::ofstream(d / "tool.exe") << "";
    std::ofstream(d / "plain") << "";
    std::ofstream(d / "elsewhere") << "";
    fs::create_directory(d / "sub");
    fs::create_directory(d / "sub.exe");
    fs::create_symlink(d / "elsewhere", d / "linked");
    fs::create_symlink(d / "missing", d / "dangling");

    struct Case {
        std::string program;
        std::string expected;
    } cases[] = {
        {"tool", (d / "tool.exe").string()},  // the extension is tried for a bare name
        {"plain", (d / "plain").string()},
        {"tool.cmd", "tool.cmd"},  // a name with an extension never gets ".exe"
        {"sub", "sub"},            // a directory is no program, nor is "sub.exe"
        {"linked", (d / "linked").string()},
        {"dangling", "dangling"},
        {"python3", "python3"},  // not installed there: left to the search path
        // A relative path is the adapter's even when it is missing there, so
        // no other folder's file of that name is run in its place.
        {"bin/run.sh", (d / "bin/run.sh").string()},
        {"./run.sh", (d / "./run.sh").string()},
        {(d / "plain").string(), (d / "plain").string()},
        {"/bin/sh", "/bin/sh"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_program_path(c.program, d), c.expected) << c.program;
}

TEST(ProgramPath, TranslationCommand) {
    TempDir dir;
    const fs::path& d = dir.path;
    std::ofstream(d / "xlate") << "";
    using manifest::IdleTranslationBinary;
    using Words = std::optional<std::vector<std::string>>;
    struct Case {
        IdleTranslationBinary table;
        std::optional<fs::path> install_dir;
        std::optional<std::string> adapter_name;
        Words expected;
    } cases[] = {
        // Only the adapter's own keys are filled; other placeholders stay.
        {{"{adapter_dir}/xlate --mode \"idle now\" {session_id}", std::nullopt},
         d,
         "pilot",
         Words{{(d / "xlate").string(), "--mode", "idle now", "{session_id}"}}},
        {{"xlate --for {adapter_name}", std::nullopt},
         d,
         "pilot",
         Words{{(d / "xlate").string(), "--for", "pilot"}}},
        {{"{adapter_dir}/xlate", std::nullopt}, std::nullopt, std::nullopt, Words{{"{adapter_dir}/xlate"}}},
        // A blank command gives way to the path, which is neither filled nor split.
        {{" \t", "xlate"}, d, "pilot", Words{{(d / "xlate").string()}}},
        {{std::nullopt, "{adapter_dir}/x y"}, std::nullopt, "pilot", Words{{"{adapter_dir}/x y"}}},
        {{std::nullopt, "  "}, d, "pilot", std::nullopt},
        {{std::nullopt, std::nullopt}, d, "pilot", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = build_translation_command(
            c.table, c.install_dir,
            c.adapter_name ? std::optional<std::string_view>(*c.adapter_name) : std::nullopt);
        EXPECT_EQ(got, c.expected) << c.table.command.value_or("-") << " / " << c.table.path.value_or("-");
    }
}
