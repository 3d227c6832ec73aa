// The project index writer over a temporary home: what its cycles publish
// (fast path, partial and full rebuilds, repairs), what they record in the
// statistics, and the thread body's reaction to invalidations and its stop.
#include "vyn/store/project/index_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "context/context_test_support.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/thread.hpp"

namespace vyn::store {
namespace {

using testing::put_file;
using testing::TempDir;

ProjectIdentity writer_fake_identity(const Path& dir) {
    const std::string text = dir.filename().string();
    return {text.starts_with("proj-") ? text : std::string(), "Display " + text};
}

class IndexWriterTest : public ::testing::Test {
  protected:
    TempDir tmp;
    Path home = tmp.path() / "home";
    WriterPaths paths = writer_paths_in(home);

    ProjectIndexWriter writer() {
        ProjectIndexWriter w = project_index_writer_new(paths);
        w.derive = writer_fake_identity;
        return w;
    }
    // An endpoint created in `cwd`.
    void endpoint(const std::string& id, const std::string& cwd) {
        const Path dir = paths.endpoint_root / id;
        std::filesystem::create_directories(dir);
        auto record = info_json_new(id, "1", 1, "s-" + id, "running");
        record.cwd = cwd;
        ASSERT_TRUE(info_write_locked(dir, record));
    }
    ProjectIndex index() { return project_index_read_at(paths.index_file).value(); }
    IndexWriterStats stats() { return read_writer_stats(paths.stats_file).value(); }
    static InvalSummary for_ids(std::set<std::string> ids) {
        InvalSummary s;
        s.endpoint_ids = std::move(ids);
        return s;
    }
};

TEST_F(IndexWriterTest, FirstCycleBuildsEverythingThenTheFastPathPublishesNothing) {
    endpoint("ep1", "/elsewhere/proj-a");
    endpoint("ep2", "/elsewhere/plain");
    auto w = writer();
    EXPECT_TRUE(w.stats.pending_refresh);
    auto first = run_index_cycle(w, InvalSummary{{}, {}, true}, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->published);
    const ProjectIndex published = index();
    EXPECT_EQ(published.endpoints.at("ep1").project_id, "proj-a");
    EXPECT_EQ(published.endpoints.at("ep1").refs.at(0).source, "origin-cwd");
    EXPECT_TRUE(published.endpoints.at("ep2").refs.empty());
    EXPECT_EQ(published.cwds.size(), 1u);
    auto s = stats();
    EXPECT_EQ(s.endpoints, 2u);
    EXPECT_EQ(s.projects, 1u);
    EXPECT_FALSE(s.pending_refresh);
    EXPECT_EQ(s.cumulative.derivations, 2u);

    // A new writer over that index, nothing moved: the fast path.
    auto again = writer();
    const auto fast = run_index_cycle(again, InvalSummary{{}, {}, true}, false);
    ASSERT_TRUE(fast);
    EXPECT_FALSE(fast->published);
    EXPECT_EQ(index(), published);
    s = stats();
    EXPECT_EQ(s.generated_ms, published.generated_ms);
    EXPECT_EQ(s.source_generation, published.source_generation);
    EXPECT_EQ(s.last_cycle, CycleCounters{});
}

TEST_F(IndexWriterTest, PartialCyclesTouchOnlyTheInvalidatedEndpoints) {
    endpoint("ep1", "/x/proj-a");
    endpoint("ep2", "/x/proj-b");
    auto w = writer();
    ASSERT_TRUE(run_index_cycle(w, {}, false));
    const ProjectIndex before = index();

    // A new endpoint nobody names waits for a full rebuild; naming it adds it.
    endpoint("ep3", "/x/proj-c");
    std::filesystem::remove_all(paths.endpoint_root / "ep1");
    ASSERT_TRUE(run_index_cycle(w, for_ids({"ep1"}), false));
    ProjectIndex after = index();
    EXPECT_FALSE(after.endpoints.contains("ep1"));
    EXPECT_FALSE(after.endpoints.contains("ep3"));
    EXPECT_EQ(after.endpoints.at("ep2"), before.endpoints.at("ep2"));
    // The cwds of before stay in a partial cycle.
    EXPECT_TRUE(after.cwds.contains(cwd_key("/x/proj-a")));
    ASSERT_TRUE(run_index_cycle(w, for_ids({"ep3"}), false));
    EXPECT_EQ(index().endpoints.at("ep3").project_id, "proj-c");

    // A forced (periodic) rebuild starts the cwds over from the cache.
    auto fresh = writer();
    ASSERT_TRUE(run_index_cycle(fresh, {}, true));
    after = index();
    EXPECT_EQ(after.endpoints.size(), 2u);
    EXPECT_FALSE(after.cwds.contains(cwd_key("/x/proj-a")));
}

TEST_F(IndexWriterTest, ANewProjectCommitForcesAFullRebuild) {
    endpoint("ep1", "/x/plain");
    auto w = writer();
    ASSERT_TRUE(run_index_cycle(w, {}, false));
    const ContextStore store = context_store_open(tracked_dir_in(home)).value();
    // An agent branch moving changes nothing.
    ASSERT_TRUE(branch_store_ensure_branch(store.branches, "a-ep1"));
    auto quiet = run_index_cycle(w, {}, false);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->published);
    put_file(context_project_context_path(store, "proj-z", "ep1").value(), "ctx");
    ASSERT_TRUE(context_commit_project(store, "proj-z", "ctx").value());
    auto rebuilt = run_index_cycle(w, {}, false);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(rebuilt->published);
    EXPECT_EQ(rebuilt->counters.tree_scans, 1u);
    const auto entry = index().endpoints.at("ep1");
    EXPECT_EQ(entry.project_id, "proj-z");
    EXPECT_EQ(entry.source, "context-recency");
}

TEST_F(IndexWriterTest, ACorruptIndexIsRepairedAndAFailedCycleLeavesTheFileAlone) {
    put_file(paths.index_file, "{not json");
    endpoint("ep1", "/x/proj-a");
    auto w = writer();
    ASSERT_TRUE(run_index_cycle(w, {}, false));
    EXPECT_EQ(stats().repairs, 1u);
    const std::string published = testing::file_text(paths.index_file);

    // A seed repository git cannot list.
    std::filesystem::create_directories(paths.seed_repo);
    put_file(paths.seed_repo / "HEAD", "garbage\n");
    const auto failed = run_index_cycle(w, for_ids({"ep1"}), false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("branch enumeration: ")) << failed.error();
    record_cycle_failure(w, failed.error());
    auto s = stats();
    EXPECT_EQ(s.last_error, failed.error());
    EXPECT_EQ(s.stale_reads, 1u);
    EXPECT_TRUE(s.pending_refresh);
    EXPECT_EQ(testing::file_text(paths.index_file), published);

    std::filesystem::remove_all(paths.seed_repo);
    ASSERT_TRUE(run_index_cycle(w, {}, true));
    s = stats();
    EXPECT_FALSE(s.last_error);
    EXPECT_FALSE(s.pending_refresh);
    EXPECT_EQ(s.stale_reads, 1u);
    EXPECT_EQ(s.repairs, 1u);
}

TEST_F(IndexWriterTest, TheThreadBodyAnswersInvalidationsAndStops) {
    endpoint("ep1", "/x/proj-a");
    auto w = writer();
    std::atomic<bool> stop{false};
    const WriterTimings quick{std::chrono::milliseconds(20), std::chrono::milliseconds(10),
                              std::chrono::milliseconds(3600000)};
    std::thread body([&] { project_index_writer_run(w, quick, stop); });
    const auto eventually = [](auto check) {
        for (int i = 0; i < 1500 && !check(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return check();
    };
    EXPECT_TRUE(eventually([&] { return project_index_read_at(paths.index_file).has_value(); }));
    endpoint("ep2", "/x/proj-b");
    ASSERT_TRUE(projinval_write(paths.invalidations, InvalScope::endpoint("ep2")));
    EXPECT_TRUE(eventually([&] {
        auto read = project_index_read_at(paths.index_file);
        return read && read->endpoints.contains("ep2");
    }));
    EXPECT_FALSE(projinval_pending(paths.invalidations));
    sys::stop_raise(stop);
    body.join();
}

TEST_F(IndexWriterTest, ARecordEndsTheWaitAtOnceAndSoDoesTheStop) {
    // Poll and rescan an hour apart: only the watch of the directory, which
    // the writer makes in this fresh home, can pick the record up.
    endpoint("ep1", "/x/proj-a");
    auto w = writer();
    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    const WriterTimings idle{std::chrono::hours(1), std::chrono::milliseconds(10), std::chrono::hours(1)};
    ASSERT_FALSE(std::filesystem::exists(paths.invalidations));
    std::thread body([&] {
        project_index_writer_run(w, idle, stop);
        returned = true;
    });
    const auto within = [](auto check) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!check() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return check();
    };
    ASSERT_TRUE(within([&] { return project_index_read_at(paths.index_file).has_value(); }));
    for (const char* id : {"ep2", "ep3"}) {
        endpoint(id, std::string("/x/proj-") + id);
        ASSERT_TRUE(projinval_write(paths.invalidations, InvalScope::endpoint(id)));
        EXPECT_TRUE(within([&] {
            auto read = project_index_read_at(paths.index_file);
            return read && read->endpoints.contains(id);
        })) << id;
    }
    sys::stop_raise(stop);
    EXPECT_TRUE(within([&] { return returned.load(); }));
    body.join();
}

TEST(IndexWriterSettings, EnvironmentReading) {
    testing::EnvGuard env;
    env.set("VYN_PROJINDEX_POLL_MS", "fast").set("VYN_PROJINDEX_DEBOUNCE_MS", "7").unset("VYN_PROJINDEX_PERIODIC_MS");
    const WriterTimings t = writer_timings_from_env();
    EXPECT_EQ(t.poll, std::chrono::milliseconds(500));
    EXPECT_EQ(t.debounce, std::chrono::milliseconds(7));
    EXPECT_EQ(t.periodic, std::chrono::milliseconds(300000));

    // Disabled even by an empty value: nothing is written.
    TempDir tmp;
    env.set("VYN_HOME", tmp.path().string()).set("VYN_PROJINDEX_DISABLE", "");
    EXPECT_TRUE(project_index_writer_disabled());
    std::atomic<bool> stop{false};
    project_index_writer_main(stop);
    EXPECT_FALSE(std::filesystem::exists(stats_json_path_in(tmp.path())));
}

}  // namespace
}  // namespace vyn::store
