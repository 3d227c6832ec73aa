// The same-node fork in a temporary home: the order of its refusals (none of
// which touches the context store or creates anything), the record and sync
// entry a fork leaves, and the copy of the source's context in the home's
// context store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/hubs/livehost/live_fork.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::livehost::live_fork_test {
namespace {

namespace fs = std::filesystem;
using net::wire::ForkOutcome;
using ::testing::StartsWith;

class LiveFork : public ::testing::Test {
  protected:
    void SetUp() override {
        store::SubnetStore subnets;
        store::SubnetRecord lab;
        lab.name = "lab";
        lab.seed_hex = std::string(64, 'a');
        lab.created = "2026-01-01T00:00:00Z";
        subnets.subnets.push_back(lab);
        ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home_.path)));
    }

    fs::path root() const { return store::endpoint_root_dir_in(home_.path); }

    void perch(const std::string& id, std::optional<std::string> adapter = std::nullopt) {
        const fs::path dir = root() / id;
        ASSERT_TRUE(store::create_private_dirs(dir));
        auto record = store::info_json_new(id, "1", 42, "s-" + id, "running");
        record.adapter = std::move(adapter);
        record.resources = "gpu";
        record.status = "online";
        ASSERT_TRUE(store::info_write_locked(dir, record));
    }

    // The open of a context store that counts its calls and forks nothing.
    ForkContextOpen counted_context() {
        return [this]() -> std::expected<ForkContextArm, std::string> {
            ++opens_;
            ForkContextArm arm;
            arm.fork = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
                return {};
            };
            arm.remove = [](std::string_view) -> std::expected<void, std::string> { return {}; };
            return arm;
        };
    }

    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    int opens_ = 0;
};

TEST_F(LiveFork, RefusalsComeInOrderAndChangeNothing) {
    perch("ep1");
    perch("taken");
    net::registry::SubnetRegistry lab;
    net::registry::Instance on_n1, on_n2;
    on_n1.node = "n1";
    on_n2.node = "n2";
    lab.by_id["dup"] = {on_n1, on_n2};
    // Another subnet's registry lists the id too; only the fork's subnet counts.
    net::registry::SubnetRegistry other;
    other.by_id["ep2"] = {on_n1};
    fs::create_directories(store::registry_dir_in(home_.path));
    std::ofstream(store::registry_dir_in(home_.path) / "lab.json")
        << net::registry::subnet_registry_file_text(lab);
    std::ofstream(store::registry_dir_in(home_.path) / "other.json")
        << net::registry::subnet_registry_file_text(other);

    struct Case {
        std::string source, new_id, subnet;
        ForkOutcome kind;
        std::string reason_start;
    };
    const std::vector<Case> cases{
        {"ep1", "", "lab", ForkOutcome::BadRequest, "invalid new id: endpoint id must not be empty"},
        {"ep1", std::string(65, 'n'), "lab", ForkOutcome::BadRequest, "invalid new id: "},
        {"ep1", "../x", "lab", ForkOutcome::BadRequest, "invalid new id: "},
        // The same id is refused before the source is looked for.
        {"ghost", "ghost", "lab", ForkOutcome::BadRequest,
         "a same-node fork needs a new id (one perch per name per node)"},
        {"ep1", "engine-room", "lab", ForkOutcome::BadRequest, "'engine-room' is reserved"},
        // The subnet before the source.
        {"ghost", "ep2", "nowhere", ForkOutcome::NoSubnet, ""},
        {"ghost", "ep2", "lab", ForkOutcome::NoSource, ""},
        // A source a peer names is no path out of the endpoint root.
        {"../ep1", "ep2", "lab", ForkOutcome::NoSource, ""},
        {"ep1", "taken", "lab", ForkOutcome::Taken, "a perch already holds this id on this node"},
        {"ep1", "dup", "lab", ForkOutcome::Taken, "already exists in subnet 'lab' on node(s): n1, n2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.new_id + " in " + c.subnet);
        const auto result = livehost_fork(c.source, c.new_id, c.subnet, 7, counted_context());
        EXPECT_EQ(result.kind, c.kind) << result.reason;
        EXPECT_THAT(result.reason, StartsWith(c.reason_start));
    }
    EXPECT_EQ(opens_, 0);
    EXPECT_FALSE(fs::exists(root() / "ep2"));
    EXPECT_FALSE(fs::exists(root() / "dup"));
    EXPECT_FALSE(fs::exists(store::visibility_path_in(home_.path)));
}

TEST_F(LiveFork, AForkLeavesAReadyAgentRecordAndItsSyncSubnet) {
    perch("ep1", "claude:careful");
    // An entry the new id already has stays as it is.
    ASSERT_TRUE(store::visibility_update(
        [](store::VisibilityStore& v) { store::visibility_set_sync_list(v, "ep3", {"other"}); }));
    for (const std::string new_id : {"ep2", "ep3"})
        ASSERT_EQ(livehost_fork("ep1", new_id, "lab", 1700000000), (ForkResult{ForkOutcome::Forked, ""}))
            << new_id;

    const auto record = store::info_read(root() / "ep2");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, "ep2");
    EXPECT_EQ(record->started, "1700000000");
    EXPECT_EQ(record->pid, store::PidValue::number(sys::current_pid()));
    EXPECT_EQ(record->session_id, "");
    EXPECT_EQ(record->state, "ready_agent");
    EXPECT_EQ(record->home_subnet, "lab");
    EXPECT_EQ(record->adapter, "claude:careful");
    EXPECT_EQ(record->resources, "gpu");
    EXPECT_EQ(record->status, std::nullopt);
    EXPECT_FALSE(record->controlled);
    struct stat st {};
    ASSERT_EQ(::stat((root() / "ep2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto visibility = store::visibility_load();
    EXPECT_EQ(store::visibility_sync_list(visibility, "ep2"), std::vector<std::string>{"lab"});
    EXPECT_EQ(store::visibility_sync_list(visibility, "ep3"), std::vector<std::string>{"other"});
    // The source is only read.
    EXPECT_EQ(store::info_read(root() / "ep1")->state, "running");
    // The fork is a perch now: forking onto it again is taken.
    EXPECT_EQ(livehost_fork("ep1", "ep2", "lab", 1).kind, ForkOutcome::Taken);
}

TEST_F(LiveFork, TheSourcesContextIsCopiedOnceAndRemovedWithTheSource) {
    perch("ep1");
    auto context = store::context_store_open_tracked();
    ASSERT_TRUE(context) << context.error().text();
    const auto role = store::context_live_role_path(*context, "ep1");
    ASSERT_TRUE(role) << role.error().text();
    std::ofstream(*role) << "the role";
    ASSERT_TRUE(store::context_commit_agent(*context, "ep1", "role").value());
    const auto in_project = store::context_project_context_path(*context, "proj", "ep1");
    ASSERT_TRUE(in_project);
    std::ofstream(*in_project) << "project notes";
    ASSERT_TRUE(store::context_commit_project(*context, "proj", "notes").value());
    ASSERT_TRUE(store::branch_store_ensure_branch(context->branches, "a-old"));

    auto result = livehost_fork("ep1", "ep2", "lab", 1);
    EXPECT_EQ(result.kind, ForkOutcome::Forked) << result.reason;
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(store::live_role_file(context->root, "ep2")), "the role");
    EXPECT_EQ(read(store::project_context_file(context->root, "proj", "ep2")), "project notes");

    // A new id whose context branch is left from before is refused before its perch is made.
    perch("bare");
    result = livehost_fork("bare", "old", "lab", 1);
    EXPECT_EQ(result, (ForkResult{ForkOutcome::Failed, "bare -> old: context branch already exists: a-old"}));
    EXPECT_FALSE(fs::exists(root() / "old"));

    // Removing the fork's source takes its whole context; the fork keeps its copy.
    auto arm = fork_context_open();
    ASSERT_TRUE(arm) << arm.error();
    EXPECT_TRUE(arm->remove("never-held"));
    ASSERT_TRUE(arm->remove("ep1"));
    EXPECT_FALSE(store::branch_store_has_branch(context->branches, "a-ep1").value());
    EXPECT_FALSE(fs::exists(store::project_context_file(context->root, "proj", "ep1")));
    EXPECT_EQ(read(store::live_role_file(context->root, "ep2")), "the role");
    EXPECT_EQ(read(store::project_context_file(context->root, "proj", "ep2")), "project notes");

    // A store that cannot be opened fails the fork with its error.
    const ForkContextOpen broken = []() -> std::expected<ForkContextArm, std::string> {
        return std::unexpected(std::string("seed repository locked"));
    };
    EXPECT_EQ(livehost_fork("bare", "ep9", "lab", 1, broken),
              (ForkResult{ForkOutcome::Failed, "context store: seed repository locked"}));
}

}  // namespace
}  // namespace vyn::hubs::livehost::live_fork_test
