// What `vyn adapter add` says when the folder's manifest is missing or does
// not read: the manifest file by its path, the field, and the reader's caret
// diagram on lines of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"

namespace vyn::test::adapter_add_report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AdapterAddReport, AManifestFailureNamesTheFileAndTheFieldOnRealLines) {
    BinaryHome home;
    struct Case {
        std::string name;
        std::optional<std::string> manifest;  // none: the folder has no manifest.toml
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"empty", std::nullopt, {"no such file", "manifest.toml"}},
        {"partial", "[adapter]\nname = \"x\"\nversion = \"1\"\n",
         {"manifest invalid", "\n1 | [adapter]\n", "missing field `min_vyn_core_version`"}},
        {"broken", "[adapter]\nname = \"x\"\nversion = \n", {"line 3, column 11\n", "\n3 | version = \n"}},
    };
    for (const auto& c : cases) {
        const auto dir = home.file(c.name);
        fs::create_directories(dir);
        if (c.manifest) std::ofstream(dir / "manifest.toml") << *c.manifest;
        auto added = run_vyn({"adapter", "add", dir.string()});
        SCOPED_TRACE(c.name);
        EXPECT_EQ(added.exit_code, 1);
        EXPECT_THAT(added.err, HasSubstr("ADAPTER_ADD_FAIL: " + (dir / "manifest.toml").string() + ": "));
        for (const auto& text : c.said) EXPECT_THAT(added.err, HasSubstr(text));
        EXPECT_THAT(added.err, Not(HasSubstr("\\n  |")));  // the caret diagram, escaped onto one line
    }
    EXPECT_THAT(run_vyn({"adapter", "list"}).out + run_vyn({"adapter", "list"}).err, Not(HasSubstr("x:")));
}

}  // namespace
}  // namespace vyn::test::adapter_add_report
