// Links planted in the home at names the daemon writes, through the built
// binary: the daemon's standard-error log is never written through a link at
// its name, and says what it found there.
#include <gtest/gtest.h>

#include <filesystem>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using namespace std::chrono_literals;

TEST(PlantedLink, TheDaemonLogIsNotWrittenThroughALinkAndNamesIt) {
    test::BinaryHome h;
    const fs::path victim = h.file("victim.log");
    testing::write_text(victim, "someone else's log\n");
    const fs::path live = h.home() / "logs/daemon.stderr.log";
    fs::create_directories(live.parent_path());
    fs::create_symlink(victim, live);

    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return read_file(live).find("DOCS_SERVER_UP") != std::string::npos; }, 30s))
        << read_file(live);
    EXPECT_EQ(read_file(victim), "someone else's log\n");
    EXPECT_FALSE(fs::is_symlink(live));
    EXPECT_NE(read_file(live).find("STDERR_LOG_LINK_REFUSED: " + live.string() + " was a symbolic link (to " +
                                   victim.string() + "); vyn writes through none"),
              std::string::npos)
        << read_file(live);
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

}  // namespace
}  // namespace vyn
