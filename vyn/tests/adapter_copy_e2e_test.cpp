// An adapter made by the guide's recipe, through the built binary on a fresh
// home and a real daemon: the installed shipped bash and python copied to a
// folder of the user's own, renamed in `[adapter] name` and added with
// `vyn adapter add`. The copied session file binds its endpoint with the
// copy's name, from the daemon's environment, or from the manifest beside it
// when the copy's manifest no longer hands it down; a stop and a start keep
// it; and a bind that would move an endpoint to another adapter says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::adapter_copy {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class CopyHome : public BinaryHome {
  public:
    CopyHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~CopyHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    std::optional<std::string> adapter_of(const std::string& id) const {
        auto record = store::info_read(dir(id));
        return record ? record->adapter : std::nullopt;
    }
    // The guide's recipe: copy the installed shipped adapter, rename it, add it.
    // `hand_down`: the copy's manifest still hands its name to the session.
    void copy_shipped(const std::string& shipped, const std::string& name, bool hand_down) const {
        const fs::path copy = file(name);
        fs::copy(home() / "adapters" / "_shipped" / shipped, copy, fs::copy_options::recursive);
        std::string manifest = read_file(copy / "manifest.toml");
        const std::string was = "name = \"" + shipped + "\"";
        const auto at = manifest.find(was);
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.replace(at, was.size(), "name = \"" + name + "\"");
        if (!hand_down) {
            const std::string entry =
                "[env.VYN_ADAPTER]\ndirection = \"inject\"\nvalue = \"{adapter_name}\"\n";
            const auto from = manifest.find(entry);
            ASSERT_NE(from, std::string::npos) << manifest;
            manifest.erase(from, entry.size());
        }
        std::ofstream(copy / "manifest.toml", std::ios::trunc) << manifest;
        auto added = run_vyn({"adapter", "add", copy.string()});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }
};

TEST(AdapterCopy, ACopyBindsItsEndpointsWithItsOwnNameAcrossAStopAndAStart) {
    CopyHome h;
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("bash", "mybash", true));
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("bash", "oldbash", false));
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("python", "mypy", true));
    ASSERT_EQ(start_node().exit_code, 0);
    for (const std::string adapter : {"mybash", "oldbash", "mypy"}) {
        SCOPED_TRACE(adapter);
        const std::string id = "e-" + adapter;
        ASSERT_EQ(run_vyn({"endpoint", "create", id, "--adapter", adapter}).exit_code, 0);
        for (int round = 0; round < 2; ++round) {
            auto started = run_vyn({"endpoint", "start", id});
            ASSERT_EQ(started.exit_code, 0) << started.err;
            // The start returns once the session's bind has named it in the record.
            EXPECT_EQ(h.adapter_of(id), adapter) << round;
            ASSERT_EQ(run_vyn({"endpoint", "stop", id}).exit_code, 0);
            EXPECT_EQ(h.adapter_of(id), adapter) << round;
        }
    }
}

TEST(AdapterCopy, ABindThatMovesAnEndpointToAnotherAdapterSaysSo) {
    CopyHome h;
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("bash", "mybash", true));
    ASSERT_EQ(run_vyn({"endpoint", "create", "e1", "--adapter", "mybash"}).exit_code, 0);
    auto same = run_vyn({"api", "--adapter", "mybash", "bind", "e1", "--set-session-id", "s1"});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_THAT(same.err, Not(HasSubstr("ADAPTER_CHANGED")));
    auto moved = run_vyn({"api", "--adapter", "bash", "bind", "e1", "--set-session-id", "s1"});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_THAT(moved.err,
                HasSubstr("ADAPTER_CHANGED:e1: bound with adapter bash, where its record named mybash "
                          "— its next start runs bash (bind it with `--adapter mybash` to keep mybash)\n"));
    EXPECT_EQ(h.adapter_of("e1"), "bash");
}

}  // namespace
}  // namespace vyn::test::adapter_copy
