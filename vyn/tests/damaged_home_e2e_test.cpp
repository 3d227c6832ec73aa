// Home files that are there but damaged, through the built binary: the
// command that reads one names the file and what is wrong with it, and never
// goes on as if the file held nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;

// A damaged subnet store is no standalone node: its seeds are in it.
TEST(DamagedHome, ADamagedSubnetStoreIsNamedAndNeverTakenForNoSubnets) {
    struct Damage {
        std::string what;
        void (*make)(const fs::path& file, const fs::path& beside);
        std::string said;
    };
    const std::vector<Damage> damages = {
        {"random bytes", [](const fs::path& f, const fs::path&) { testing::write_text(f, "\x93\x01{]\xff garbage"); },
         "exists but does not parse"},
        {"an empty file", [](const fs::path& f, const fs::path&) { testing::write_text(f, ""); },
         "exists but does not parse"},
        {"past its bound",
         [](const fs::path& f, const fs::path&) {
             testing::write_text(f, "{}");
             fs::resize_file(f, proto::limits::home_document_bytes + 1);
         },
         "File too large"},
        {"a link to nothing",
         [](const fs::path& f, const fs::path& beside) { fs::create_symlink(beside / "gone.json", f); },
         "a symbolic link to"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        test::BinaryHome h;
        const fs::path file = store::subnet_path_in(h.home());
        fs::create_directories(file.parent_path());
        damage.make(file, h.file(""));
        auto status = run_vyn({"subnet", "status"});
        EXPECT_EQ(status.exit_code, 1) << status.out << status.err;
        EXPECT_EQ(status.out.find("standalone"), std::string::npos) << status.out;
        EXPECT_TRUE(status.err.starts_with("SUBNET_STORE_UNUSABLE: ")) << status.err;
        EXPECT_NE(status.err.find(file.string()), std::string::npos) << status.err;
        EXPECT_NE(status.err.find(damage.said), std::string::npos) << status.err;
        // Every other reader says it too, once, and goes on.
        auto node = run_vyn({"node", "status"});
        EXPECT_EQ(node.exit_code, 0) << node.err;
        EXPECT_NE(node.err.find("SUBNET_STORE_UNUSABLE: "), std::string::npos) << node.err;
        EXPECT_NE(node.err.find(file.string()), std::string::npos) << node.err;
    }
}

TEST(DamagedHome, AServeRegistryPastItsBoundIsNamed) {
    test::BinaryHome h;
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const fs::path registry = store::serving_registry_path_in(h.home());
    fs::create_directories(registry.parent_path());
    testing::write_text(registry, "{}");
    fs::resize_file(registry, proto::limits::home_document_bytes + 1);
    auto listed = run_vyn({"serve", "list"});
    EXPECT_NE(listed.exit_code, 0) << listed.out;
    EXPECT_NE(listed.err.find(registry.string() + ": File too large"), std::string::npos) << listed.err;
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

}  // namespace
}  // namespace vyn
