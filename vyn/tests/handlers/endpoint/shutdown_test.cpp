// `vyn endpoint shutdown` with its suspend and teardown steps stubbed: the
// refusals before anything is touched, the stamp-down after every teardown
// that leaves nothing running, none for an endpoint that is not hosted or
// whose session survived, and the suspend's code as the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "vyn/cli/handlers/endpoint/shutdown.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::shutdown_test {
namespace {

namespace fs = std::filesystem;

// Runs endpoint_shutdown_run over a home on disk, with suspend and teardown replaced by callbacks
// that record the id and return a chosen result. SetUp brings up one online endpoint with a ready
// file and an address row; the tests then compare the exit code, the message, the steps called and
// the records left behind. stamped_down() and untouched_but_ready() describe the two possible ends
// of a run that got past the id checks. The ready file is checked apart from them, since it goes
// in either case.
class ShutdownHome : public ::testing::Test {
  protected:
    test::BinaryHome h;
    fs::path root = h.home() / "qavery";
    std::vector<std::string> suspended;
    std::vector<std::string> torn_down;

    // Also called by hand in the table test, to bring the endpoint back up after a case has
    // stamped it down.
    void SetUp() override {
        fs::create_directories(dir());
        auto record = store::info_json_new("ep1", "2026-01-01T00:00:00Z", 4242, "sess-1", "active");
        record.status = "online";
        record.rest_state = "active";
        record.controllable = true;
        ASSERT_TRUE(store::info_write_locked(dir(), record));
        std::ofstream(dir() / "ready") << "";
        ASSERT_TRUE(store::registry_insert("ep1", "127.0.0.1:4000", 4242, root));
    }
    fs::path dir() const { return *store::endpoint_dir_in(root, "ep1"); }
    // By default the suspend succeeds and no calling session has an endpoint. The chosen results
    // are captured by value, so the callbacks do not depend on the arguments' lifetime.
    ShutdownSteps steps(KillOutcome outcome, int suspend_code = 0, std::optional<std::string> own = std::nullopt) {
        ShutdownSteps s;
        s.suspend = [this, suspend_code](std::string_view id) {
            suspended.emplace_back(id);
            return suspend_code;
        };
        s.teardown = [this, outcome](std::string_view id) {
            torn_down.emplace_back(id);
            return outcome;
        };
        s.own_endpoint = [own] { return own; };
        return s;
    }
    int run(const std::optional<std::string>& id, const ShutdownSteps& s, std::string& err) {
        proto::StringSink sink;
        const int code = endpoint_shutdown_run(id, s, sink);
        // Assigned, not appended, so one string can serve several runs.
        err = sink.str();
        return code;
    }
    // A stamp-down must leave all its marks together: status offline, rest state suspended, no
    // address row and an advertise-now file. An unreadable record fails the check.
    bool stamped_down() const {
        auto record = store::info_read(dir());
        return record && record->status == "offline" && record->rest_state == "suspended" &&
               !store::registry_lookup_address("ep1", root) &&
               fs::exists(store::identity_dir_in(h.home()) / "advertise-now");
    }
    // Leaves the ready file out; the callers expect it to be gone. The rest state is not compared
    // either.
    bool untouched_but_ready() const {
        auto record = store::info_read(dir());
        return record && record->status == "online" && store::registry_lookup_address("ep1", root) &&
               !fs::exists(store::identity_dir_in(h.home()) / "advertise-now");
    }
};

TEST_F(ShutdownHome, AQualifiedOrMissingIdIsRefusedBeforeAnythingIsTouched) {
    struct Case {
        std::optional<std::string> id;
        std::string err;
    };
    // A node after @ or a prefix before a colon makes an id qualified, even though ep1 itself is
    // hosted here.
    const std::vector<Case> cases = {
        {"ep1@n1", "LOCAL_ONLY:ep1@n1 \u2014 shutdown is an endpoint's own verb; use `vyn endpoint suspend ep1@n1` "
                   "remotely\n"},
        {"lab:ep1", "LOCAL_ONLY:lab:ep1 \u2014 shutdown is an endpoint's own verb; use `vyn endpoint suspend "
                    "lab:ep1` remotely\n"},
        {std::nullopt, "NO_SELF: shutdown needs an endpoint (vyn endpoint shutdown <id> or $QAV_SESSION_ID)\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.id, steps(KillOutcome::of(KillTag::Gone)), err), 1);
        EXPECT_EQ(err, c.err);
    }
    std::string err;
    // A malformed id gives 2, unlike the refusals above, which give 1.
    EXPECT_EQ(run("../ep1", steps(KillOutcome::of(KillTag::Gone)), err), 2);
    EXPECT_THAT(err, ::testing::StartsWith("INVALID_ID:../ep1: "));
    EXPECT_TRUE(suspended.empty());
    EXPECT_TRUE(torn_down.empty());
    // The ready file is still there, so the id checks come before its removal.
    EXPECT_TRUE(fs::exists(dir() / "ready"));
}

TEST_F(ShutdownHome, EveryTeardownThatLeavesNothingRunningStampsDown) {
    struct Case {
        const char* name;
        KillOutcome outcome;
        int suspend_code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"gone", KillOutcome::of(KillTag::Gone), 0, ""},
        {"no broker session", KillOutcome::of(KillTag::NoBrokerSession), 0, ""},
        // A failing suspend does not hold the teardown back, and its code stays the answer.
        {"gone after a failed suspend", KillOutcome::of(KillTag::Gone), 1, ""},
        {"stale row", KillOutcome::stale_row(31), 0,
         "SUSPENDED:ep1: the broker still listed a session whose process (root pid 31) was already gone \u2014 a "
         "stale row, not a surviving host, so the endpoint was stamped down normally\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp does not clear this file. Left over from the case before, it would let
        // stamped_down() pass without a new one being written.
        fs::remove(store::identity_dir_in(h.home()) / "advertise-now");
        std::string err;
        // The third row expects 1 and yet a full stamp-down: the suspend's code is passed on, not
        // acted on.
        EXPECT_EQ(run("ep1", steps(c.outcome, c.suspend_code), err), c.suspend_code) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_TRUE(stamped_down()) << c.name;
        EXPECT_FALSE(fs::exists(dir() / "ready")) << c.name;
    }
    // The recorders are not emptied between cases, so equal sizes mean one suspend and one
    // teardown per case.
    EXPECT_EQ(suspended.size(), cases.size());
    EXPECT_EQ(torn_down.size(), cases.size());
}

TEST_F(ShutdownHome, NotHostedOrSurvivedLeavesTheRecordsAsTheyWere) {
    std::string err;
    // The calling session's own endpoint stands in for a missing id.
    EXPECT_EQ(run(std::nullopt, steps(KillOutcome::of(KillTag::NotHosted), 1, "ep1"), err), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(suspended, std::vector<std::string>{"ep1"});
    EXPECT_TRUE(untouched_but_ready());
    // The ready file is gone although nothing was stamped down, so its removal does not wait for a
    // good teardown.
    EXPECT_FALSE(fs::exists(dir() / "ready"));

    // The stubbed suspend returns 0 here, so the 1 comes from the surviving session, which
    // overrides the suspend's code. Without a pid the message says "unknown".
    EXPECT_EQ(run("ep1", steps(KillOutcome::survived(std::nullopt)), err), 1);
    EXPECT_EQ(err, "SHUTDOWN_FAIL:ep1: the hosted session survived the teardown bound \u2014 the hosted subtree (root "
                   "pid unknown) is still running, so the endpoint was NOT stamped down (a stopped record over a "
                   "live process is the worse lie). Reap it out of band: a scoped kill of that subtree\n");
    EXPECT_TRUE(untouched_but_ready());
}

}  // namespace
}  // namespace vyn::cli::shutdown_test
