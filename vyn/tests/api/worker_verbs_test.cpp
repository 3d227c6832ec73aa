// The worker verbs and the session swap run in this process over a home of
// the test's own: the ids they mint, what reaches standard output, and which
// nested perches count as ready.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/api/session_swap.hpp"
#include "vyn/cli/api/worker.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::worker_verbs_test {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Points VYN_HOME at a temporary directory for the object's lifetime, so the verbs called in this
// process find their records there and not in the user's home.
class WorkerHome {
  public:
    WorkerHome() : env_home_("VYN_HOME", dir_.path.c_str()) {}
    // The lookup result is dereferenced unchecked, so pass only ids that the id rule accepts.
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(root(), id); }
    fs::path root() const { return dir_.path / "qavery"; }
    // Writes a perch record owned by this live test process. An empty session is allowed and
    // stands for a parent that has none yet.
    void record(const std::string& id, const std::string& session) {
        fs::create_directories(dir(id));
        ASSERT_TRUE(store::info_write_locked(
            dir(id),
            store::info_json_new(id, "1", static_cast<std::uint32_t>(::getpid()), session, "ready")));
    }

    struct Out {
        int code;
        std::string out, err;
    };
    // Runs a verb with both output streams captured. Captures do not nest, so f must not start one
    // of its own.
    template <class F>
    Out run(F f) {
        CaptureStdout();
        CaptureStderr();
        const int code = f();
        std::string out = GetCapturedStdout();
        return Out{code, out, GetCapturedStderr()};
    }

  private:
    // Declared before env_home_, whose initializer reads its path. Destruction runs in reverse, so
    // the variable is restored before the directory goes away.
    TempDir dir_;
    ScopedEnv env_home_;
};

TEST(WorkerVerbs, StartMintsConsecutiveIdsAndPrintsOnlyTheIdOnStandardOutput) {
    WorkerHome h;
    h.record("a1", "s1");
    auto first = h.run([] { return api_worker_start("a1", "agent-7", "reviewer", "caller"); });
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "a1-w1\n");
    EXPECT_EQ(first.err, "WORKER_STARTED:a1-w1 under a1\n");
    // The second start under the same parent gets the next number, w2, and leaves both optional
    // agent fields out.
    auto second = h.run([] { return api_worker_start("a1", std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(second.out, "a1-w2\n");

    auto record = store::info_read(h.dir("a1-w1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, "a1-w1");
    EXPECT_EQ(record->state, "worker");
    EXPECT_EQ(record->session_id, "s1") << "the parent's session wins over the caller's";
    // The worker's record carries the id of the process that ran the verb, here the test itself.
    EXPECT_EQ(record->pid, store::PidValue::number(static_cast<std::uint32_t>(::getpid())));
    EXPECT_EQ(record->agent_id, std::optional<std::string>("agent-7"));
    EXPECT_EQ(record->agent_type, std::optional<std::string>("reviewer"));
    // A worker is marked by its state and has no status.
    EXPECT_EQ(record->status, std::nullopt);
    EXPECT_TRUE(fs::exists(h.dir("a1-w1") / "ready"));
    // The directory follows from the id: a1-w1 lies in the nested directory of its parent a1.
    EXPECT_EQ(h.dir("a1-w1"), h.root() / "a1" / "nested" / "a1-w1");
    EXPECT_EQ(store::info_read(h.dir("a1-w2"))->agent_id, std::nullopt);
}

TEST(WorkerVerbs, StartTakesTheCallersSessionOrRefusesAnIdTheRuleRefuses) {
    WorkerHome h;
    // A parent without a session: the worker then takes the caller's "caller-sid", and when the
    // caller has none either, the field stays empty and the start still goes through.
    h.record("b1", "");
    auto taken = h.run([] { return api_worker_start("b1", std::nullopt, std::nullopt, "caller-sid"); });
    EXPECT_EQ(taken.code, 0);
    EXPECT_EQ(store::info_read(h.dir("b1-w1"))->session_id, "caller-sid");
    auto none = h.run([] { return api_worker_start("b1", std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(store::info_read(h.dir("b1-w2"))->session_id, "");

    // A parent id at the rule's length leaves no room for the worker suffix.
    const std::string parent(64, 'p');
    // 64 characters are accepted for the parent itself, but "-w1" makes 67, so the minted id is
    // refused and nothing reaches standard output.
    h.record(parent, "s1");
    auto refused = h.run([&] { return api_worker_start(parent, std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("INVALID_ID:" + parent + "-w1: ")) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);

    // A counter that cannot be written is a mint failure.
    fs::remove_all(h.root() / "b1" / "nested" / ".wseq");
    // A directory in place of the counter file that the earlier starts left behind makes the
    // counter impossible to write.
    fs::create_directories(h.root() / "b1" / "nested" / ".wseq");
    auto stuck = h.run([] { return api_worker_start("b1", std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(stuck.code, 1);
    EXPECT_TRUE(stuck.err.starts_with("WORKER_START_FAIL:b1: mint: ")) << stuck.err;
}

TEST(WorkerVerbs, StopTwiceAndWhichNestedPerchesAreReady) {
    WorkerHome h;
    h.record("a1", "s1");
    (void)h.run([] { return api_worker_start("a1", std::nullopt, std::nullopt, std::nullopt); });
    auto stopped = h.run([] { return api_worker_stop("a1-w1"); });
    EXPECT_EQ(stopped.code, 0);
    EXPECT_EQ(stopped.err, "WORKER_STOPPED:a1-w1\n");
    // Stopping again is no error: the code stays 0 and the line merely notes that the marker was
    // already gone.
    auto again = h.run([] { return api_worker_stop("a1-w1"); });
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err, "WORKER_STOPPED:a1-w1 (no ready marker)\n");
    EXPECT_TRUE(fs::exists(h.dir("a1-w1") / "info.json")) << "the record stays";

    const auto nested = h.root() / "a1" / "nested";
    (void)h.run(
        [] { return api_worker_start("a1", std::nullopt, std::nullopt, std::nullopt); });  // a1-w2: ready
    // The entries from here on are decoys, each lacking one thing that a ready perch needs.
    fs::create_directories(nested / "a1-w3");
    std::ofstream(nested / "a1-w3" / "ready");  // ready, but no record
    std::ofstream(nested / "a1-w3" / "info.json") << "not json";
    h.record("a1-psyche", "p");                                        // a record, no ready
    fs::create_directory_symlink(nested / "a1-w2", nested / "a1-w9");  // a link to a ready perch
    // a1-w2 alone qualifies. The stopped a1-w1 and a1-psyche have a record without a marker, a1-w3
    // has a marker without a readable record, and a1-w9 is a symlink, which would otherwise list
    // a1-w2 twice.
    EXPECT_EQ(ready_nested_endpoints("a1"), std::vector<fs::path>{nested / "a1-w2"});
    // An endpoint without a directory gives an empty list and not an error.
    EXPECT_TRUE(ready_nested_endpoints("nobody").empty());
}

TEST(SessionSwap, SwapHandsBackWhatTheRecordHeldAndSuffixesNameThePresentLabels) {
    auto record = store::info_json_new("a1", "1", 1, "", "ready");
    record.cwd = "/w";
    record.adapter = "fakeh";
    // The returned value holds the session from before the swap, here empty, together with the
    // record's directory and adapter. The record itself changes in its session and keeps its
    // directory.
    EXPECT_EQ(swap_session_id(record, "s2"), (SwappedSession{"", "/w", "fakeh"}));
    EXPECT_EQ(record.session_id, "s2");
    EXPECT_EQ(record.cwd, std::optional<std::string>("/w"));
    // A second swap hands back "s2", which the first one stored.
    EXPECT_EQ(swap_session_id(record, "s3").previous_session_id, "s2");

    struct Case {
        std::vector<std::optional<std::string_view>> labels;
        std::string suffix;
    };
    // Absent labels are skipped and present ones keep their order, each with its own plus sign.
    // With none present the suffix is empty, without bare parentheses.
    const Case cases[] = {
        {{}, ""},
        {{std::nullopt, std::nullopt}, ""},
        {{"activity", std::nullopt}, " (+activity)"},
        {{std::nullopt, "attach"}, " (+attach)"},
        {{"activity", "attach"}, " (+activity+attach)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extras_suffix(c.labels), c.suffix);
}

}  // namespace vyn::cli::api::worker_verbs_test
