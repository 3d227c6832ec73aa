// subnet detach/attach on a temporary home: the lines, the exit codes and what
// each of the two stores holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/handlers/subnet/attachment.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::attach_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct Result {
    int code;
    std::string err;
};

// Standard error is captured around this one call only, so each result holds the lines of a single
// invocation and none from earlier ones.
Result run(const fs::path& home, std::string_view name, bool detach, bool save) {
    ::testing::internal::CaptureStderr();
    int code = subnet_attach_detach_in(home, name, detach, save);
    return {code, ::testing::internal::GetCapturedStderr()};
}

TEST(SubnetAttach, DetachAttachAndTheStartupDefault) {
    test_support::TempDir dir;
    const fs::path home = dir.path;
    fs::create_directories(store::identity_dir_in(home));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the first run reads the file.
    std::ofstream(store::subnet_path_in(home))
        << R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":"5"}]})";

    auto unknown = run(home, "nope", true, true);
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "NO_SUCH_SUBNET:nope\n");
    // The refused call asked for a save too, so both the attachment store and the daemon config
    // must still be absent.
    EXPECT_FALSE(fs::exists(store::attachment_store_path_in(home)));
    EXPECT_FALSE(fs::exists(daemon::daemon_config_path_in(home)));

    auto first = run(home, "lab", true, false);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "DETACHED:lab (takes effect within one pump cadence)\n");
    // The live mark and the startup default are handled separately: the mark is already set, which
    // gives NO_EDGE and still exit code 0, and the default is saved all the same.
    auto again = run(home, "lab", true, true);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err, "NO_EDGE:lab (already detached)\nSAVED:lab startup default = detached\n");
    (void)run(home, "lab", true, true);
    // Two saving detaches came before this, so a single element shows that a repeated save adds no
    // duplicate.
    EXPECT_THAT(daemon::daemon_config_read(daemon::daemon_config_path_in(home)).detached_subnets,
                ElementsAre("lab"));

    // One saving attach undoes both: the name leaves the config's list and the mark leaves the
    // attachment store.
    auto attach = run(home, "lab", false, true);
    EXPECT_EQ(attach.err,
              "ATTACHED:lab (takes effect within one pump cadence)\nSAVED:lab startup default = attached\n");
    EXPECT_TRUE(daemon::daemon_config_read(daemon::daemon_config_path_in(home)).detached_subnets.empty());
    EXPECT_FALSE(store::attachment_is_detached(
        store::attachment_store_load_at(store::attachment_store_path_in(home)), "lab"));
}

}  // namespace
}  // namespace vyn::cli::attach_test
