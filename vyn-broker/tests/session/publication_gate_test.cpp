/*
 * Drives publication_gate and the reconcile_gate and reconcile_record pair through a scratch
 * barrier directory: marker files go in, JSON reports and log lines come out. A Gate fixture
 * points the environment at that directory and passes its flags, clock and line sink in through
 * GateDeps. The flags belong to the fixture, so each test starts with an unspent attempt, while
 * calls inside one test share it, and several tests rest on that. Time is faked, so the 30 second
 * timeout costs no real waiting.
 */
#include "vyn/broker/session/publication_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::broker::gate_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

// Time moves only when the gate sleeps; `at` runs once the clock reaches a mark.
class FakeClock final : public GateClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return start_ + elapsed_; }
    void sleep(std::chrono::milliseconds d) const override {
        elapsed_ += d;
        ++sleeps_;
        // std::exchange empties action_ before calling it, so the action runs once even though
        // later sleeps also lie past the mark. The clock has already moved by then, so the action
        // sees a time at or beyond the mark.
        if (action_ && elapsed_ >= mark_) std::exchange(action_, nullptr)();
    }
    void at(std::chrono::milliseconds mark, std::function<void()> action) {
        mark_ = mark;
        action_ = std::move(action);
    }
    std::chrono::milliseconds elapsed() const { return elapsed_; }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Mutable because the GateClock overrides are const, yet a sleep has to move time.
    mutable std::chrono::milliseconds elapsed_{0};
    mutable int sleeps_ = 0;
    std::chrono::milliseconds mark_{0};
    mutable std::function<void()> action_;
};

// Members initialise in declaration order, so scratch must come before the paths and the paths
// before the ScopedEnv entries that take their c_str(). deps points at flags and clock and
// captures this, so a Gate has to stay where it was built; the mutex already rules out copies.
struct Gate {
    testing::ScratchDir scratch;
    fs::path home = scratch / "home";
    fs::path barrier = home / "barrier";
    ScopedEnv vyn_home{"VYN_HOME", home.c_str()};
    ScopedEnv dir{"VYN_TEST_ER309_DIR", barrier.c_str()};
    // The resident data directory is a sibling of home, so the default setup does not trip the
    // resident-home check. One precondition case below moves VYN_HOME under it on purpose.
    ScopedEnv xdg{"XDG_DATA_HOME", (scratch / "resident").c_str()};
    GateFlags flags;
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    GateDeps deps{&flags, &clock, [this](std::string_view l) {
                      std::lock_guard lock(mu);
                      lines.emplace_back(l);
                  }};
    // Creates home as well, since barrier lies directly beneath it.
    Gate() { fs::create_directories(barrier); }
    proto::Json read(const char* name) { return proto::Json::parse(testing::read_text(barrier / name)); }
};

TEST(PublicationGate, TheFirstSpawnIsHeldUntilReleasedAndOnlyOnce) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Gate g;
    // The marker lands 10 ms before the 30 s limit, so a gate that gave up early would end with a
    // timeout line here instead of a release.
    g.clock.at(29990ms, [&] { testing::write_text(g.barrier / "release-publication", ""); });
    publication_gate("alpha", 3, 77u, 1234u, g.deps);
    // The whole text is compared, so key order counts too. Doubled braces are fmt escapes for
    // single ones. pid is the 77 passed in, while broker_pid is this test process, because the
    // gate runs inside it.
    EXPECT_EQ(
        testing::read_text(g.barrier / "publication-held.json"),
        fmt::format(
            R"({{"endpoint":"alpha","session_id":3,"pid":77,"process_started_at":1234,"broker_pid":{}}})",
            ::getpid()));
    ASSERT_FALSE(g.lines.empty());
    EXPECT_THAT(g.lines.back(), HasSubstr("ER309_GATE_RELEASED: pid="));
    EXPECT_THAT(g.lines.back(), HasSubstr("file=release-publication"));
    EXPECT_FALSE(fs::exists(g.barrier / "gate-error.json"));

    // The first report has to go, or the check after the second call could not tell an old file
    // from a new one. The second spawn finds the flag spent and writes nothing.
    fs::remove(g.barrier / "publication-held.json");
    publication_gate("beta", 4, std::nullopt, std::nullopt, g.deps);
    EXPECT_FALSE(fs::exists(g.barrier / "publication-held.json"));
}

TEST(PublicationGate, AMarkerThatNeverComesTimesOutAfterThirtySecondsAndTheSpawnGoesOn) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Gate g;
    publication_gate("alpha", 3, std::nullopt, std::nullopt, g.deps);
    EXPECT_GE(g.clock.elapsed(), 30s);
    // The fake clock advances by whole sleeps, so the gate may pass 30 s by part of its last step;
    // the bound keeps that overshoot under 20 ms.
    EXPECT_LT(g.clock.elapsed(), 30s + 20ms);
    auto held = g.read("publication-held.json");
    EXPECT_TRUE(held["pid"].is_null());
    EXPECT_TRUE(held["process_started_at"].is_null());
    // The held report is written before the wait, so a timeout leaves both files behind.
    auto error = g.read("gate-error.json");
    EXPECT_EQ(error["classification"], "PRECONDITION");
    EXPECT_EQ(error["stage"], "release-publication");
    EXPECT_EQ(error["error"], "timed out after 30s");
    ASSERT_FALSE(g.lines.empty());
    EXPECT_THAT(g.lines.back(), HasSubstr("ER309_GATE_PRECONDITION: stage=release-publication"));
}

TEST(PublicationGate, AMarkerThatIsNotARegularFileFailsAtOnce) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Gate g;
    // A directory of the right name would satisfy a bare existence check. Zero elapsed time shows
    // the gate rejects it before its first sleep.
    fs::create_directory(g.barrier / "release-publication");
    publication_gate("alpha", 3, std::nullopt, std::nullopt, g.deps);
    EXPECT_EQ(g.clock.elapsed(), 0ms);
    EXPECT_EQ(g.read("gate-error.json")["error"], "release marker must be a regular file");
}

TEST(PublicationGate, TheEngineRoomAndAnUnsetBarrierLeaveTheFlagForTheNextSpawn) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Gate g;
    // Put in place beforehand so that the last call, the one that is really held, finds its
    // release waiting.
    testing::write_text(g.barrier / "release-publication", "");
    publication_gate("engine-room", 1, std::nullopt, std::nullopt, g.deps);
    EXPECT_FALSE(g.flags.publication.load());
    {
        // Unsets the variable for this block only; the third call needs the barrier path back when
        // the scope ends.
        ScopedEnv unset("VYN_TEST_ER309_DIR", nullptr);
        publication_gate("alpha", 2, std::nullopt, std::nullopt, g.deps);
        EXPECT_FALSE(g.flags.publication.load());
        EXPECT_TRUE(g.lines.empty());
    }
    EXPECT_FALSE(fs::exists(g.barrier / "publication-held.json"));
    publication_gate("alpha", 3, std::nullopt, std::nullopt, g.deps);
    EXPECT_TRUE(g.flags.publication.load());
    EXPECT_TRUE(fs::exists(g.barrier / "publication-held.json"));
}

TEST(PublicationGate, PreconditionsOfTheBarrierDirectory) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    // arrange runs after the Gate has set up a valid environment and breaks it in one way; error
    // is matched as a substring of the logged line.
    struct Case {
        const char* name;
        std::function<void(Gate&)> arrange;
        std::string error;
    } cases[] = {
        {"no home", [](Gate&) { ::unsetenv("VYN_HOME"); }, "explicit VYN_HOME required"},
        {"relative barrier", [](Gate&) { ::setenv("VYN_TEST_ER309_DIR", "home/barrier", 1); },
         "VYN_HOME and VYN_TEST_ER309_DIR must be absolute"},
        {"missing barrier", [](Gate& g) { fs::remove(g.barrier); }, "VYN_TEST_ER309_DIR: "},
        {"grandchild",
         [](Gate& g) {
             // The deeper directory exists and is absolute, so what fails is the rule that the
             // barrier's parent must be VYN_HOME itself.
             fs::create_directories(g.barrier / "deeper");
             ::setenv("VYN_TEST_ER309_DIR", (g.barrier / "deeper").c_str(), 1);
         },
         "barrier directory must exist directly under explicit VYN_HOME"},
        {"resident home",
         [](Gate& g) {
             // With XDG_DATA_HOME at scratch/resident, the resident home is its vyn-core child.
             // The barrier sits properly beneath it, which leaves the resident check as the one
             // that fails.
             fs::path resident = g.scratch / "resident" / "vyn-core";
             fs::create_directories(resident / "barrier");
             ::setenv("VYN_HOME", resident.c_str(), 1);
             ::setenv("VYN_TEST_ER309_DIR", (resident / "barrier").c_str(), 1);
         },
         "resident VYN_HOME is forbidden"},
        {"no resident home",
         [](Gate&) {
             ::unsetenv("XDG_DATA_HOME");
             ::unsetenv("HOME");
         },
         "cannot determine resident home to exclude"},
    };
    for (auto& c : cases) {
        // The last case unsets HOME directly, and Gate does not cover that variable. Declared
        // before g, this entry is destroyed after it.
        ScopedEnv keep_home("HOME", ::getenv("HOME"));
        Gate g;
        c.arrange(g);
        publication_gate("alpha", 1, std::nullopt, std::nullopt, g.deps);
        ASSERT_EQ(g.lines.size(), 1u) << c.name;
        EXPECT_THAT(g.lines[0], HasSubstr("ER309_GATE_PRECONDITION: stage=publication pid=")) << c.name;
        EXPECT_THAT(g.lines[0], HasSubstr(c.error)) << c.name;
        EXPECT_FALSE(fs::exists(g.barrier / "gate-error.json")) << c.name;
        // The flag is spent: no second attempt in this process.
        publication_gate("alpha", 2, std::nullopt, std::nullopt, g.deps);
        // Still one line after a second call: a failed precondition uses up the attempt just as a
        // successful hold does.
        EXPECT_EQ(g.lines.size(), 1u) << c.name;
    }
}

TEST(PublicationGate, TheReconcilePassIsLetThroughAndObserved) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Gate g;
    testing::write_text(g.barrier / "allow-reconcile", "");
    auto context = reconcile_gate(g.deps);
    ASSERT_TRUE(context.has_value());
    EXPECT_FALSE(context->before.has_value());
    EXPECT_FALSE(reconcile_gate(g.deps).has_value());  // once per process
    // std::set sorts its names, so the exact text below lists alpha before zeta whatever the
    // insertion order.
    reconcile_record(*context, std::set<std::string>{"zeta", "alpha"}, std::vector<std::string>{"zeta"},
                     std::nullopt, g.deps);
    EXPECT_EQ(testing::read_text(g.barrier / "reconcile-observed.json"),
              fmt::format(R"({{"endpoint":"engine-room","pid":{},"before":null,"after":null,)"
                          R"("live_endpoints":["alpha","zeta"],"offlined":["zeta"],"query_error":null}})",
                          ::getpid()));
    // The same context can be recorded again and replaces the first report. A query error also
    // produces gate-error.json, which the first record had no reason to write.
    reconcile_record(*context, std::nullopt, std::nullopt, std::string("broker gone"), g.deps);
    auto observed = g.read("reconcile-observed.json");
    EXPECT_TRUE(observed["live_endpoints"].is_null());
    EXPECT_EQ(observed["query_error"], "broker gone");
    EXPECT_EQ(g.read("gate-error.json")["stage"], "session-query");
}

}  // namespace
}  // namespace vyn::broker::gate_test
