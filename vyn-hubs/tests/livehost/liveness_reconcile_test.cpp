// The liveness reconcile over records in a temporary home: a table of records
// and census answers with the lines each repair writes, what the record holds
// after it and whether its id comes back as taken offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vyn/hubs/livehost/liveness_reconcile.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/record_cache.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::livehost::liveness_reconcile_test {
namespace {

namespace fs = std::filesystem;

// A process id that no process holds any more.
std::uint32_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

struct Case {
    std::string name;
    std::function<void(store::InfoJson&)> shape;
    bool in_census = false;
    std::function<void(const fs::path& dir, const fs::path& root)> arrange;  // custody, listener, ...
    std::vector<std::string> lines;  // "{id}" stands for the endpoint id
    bool offlined = false;
    std::optional<std::string> status_after;
    std::function<void(const store::InfoJson&)> check;
};

class LivenessReconcile : public ::testing::Test {
  protected:
    fs::path root() const { return store::endpoint_root_dir_in(home_.path); }
    fs::path make(const std::string& id, const Case& c) {
        const auto dir = root() / id;
        EXPECT_TRUE(store::create_private_dirs(dir));
        auto record = store::info_json_new(id, "1", own_pid(), "s-" + id, "agent");
        record.status = "online";
        record.rest_state = "active";
        if (c.shape) c.shape(record);
        EXPECT_TRUE(store::info_write_locked(dir, record));
        if (c.arrange) c.arrange(dir, root());
        return dir;
    }
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
};

std::string with_id(std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}"))
        text.replace(at, 4, id);
    return text;
}

TEST_F(LivenessReconcile, RepairsEachRecordByItsRule) {
    auto hosted = [](store::InfoJson& r) { r.controllable = true; };
    const std::vector<Case> cases = {
        {"hosted-dead",
         hosted,
         false,
         {},
         {"LIVENESS_RECONCILE_OFFLINE:{id}: no live broker session (dead harness)"},
         true,
         "offline",
         [](const store::InfoJson& r) { EXPECT_EQ(r.rest_state, "suspended"); }},
        {"hosted-live", hosted, true, {}, {}, false, "online", {}},
        {"hosted-custody",
         hosted,
         false,
         [](const fs::path& dir, const fs::path&) { ASSERT_TRUE(store::resume_custody_set(dir, own_pid())); },
         {"LIVENESS_RECONCILE_DEFER:{id}: no broker session but a resume is in flight"},
         false,
         "online",
         {}},
        {"hosted-relay-address",
         [](store::InfoJson& r) {
             r.controllable = true;
             r.status = "unbound";
         },
         false,
         [](const fs::path&, const fs::path& root) {
             ASSERT_TRUE(store::registry_insert("hosted-relay-address", "127.0.0.1:9", own_pid(), root));
         },
         {"HOSTING_AUTHORITY_DEMOTED:{id}: no broker session, but a relay holds the endpoint — demoted to "
          "no-claim "
          "instead of offlined [REQ-LISTEN-PRESERVES-HOSTING-TOPOLOGY]"},
         false,
         "unbound",
         [](const store::InfoJson& r) { EXPECT_EQ(r.controllable, std::nullopt); }},
        {"driven-dead",
         [](store::InfoJson& r) {
             r.controllable = true;
             r.controlled = true;
             r.driven_by = "abc";
             r.viewer_count = 2;
         },
         false,
         {},
         {"CONTROL_REAP_NO_SESSION:{id}: cleared stale controlled/driven_by/viewer_count (no broker session)",
          "DRIVEN_BY_SELFHEAL_OFFLINE:{id}: cleared stale driven_by (no session)",
          "LIVENESS_RECONCILE_OFFLINE:{id}: no live broker session (dead harness)"},
         true,
         "offline",
         [](const store::InfoJson& r) {
             EXPECT_FALSE(r.controlled);
             EXPECT_EQ(r.driven_by, std::nullopt);
             EXPECT_EQ(r.viewer_count, std::nullopt);
         }},
        {"plain-online", {}, false, {}, {}, false, "online", {}},
        {"hybrid-alive",
         [](store::InfoJson& r) { r.controllable = false; },
         false,
         {},
         {},
         false,
         "online",
         {}},
        {"hybrid-dead",
         [](store::InfoJson& r) {
             r.controllable = false;
             r.pid = store::PidValue::number(dead_pid());
         },
         false,
         {},
         {"HYBRID_SELFHEAL_OFFLINE:{id}: non-live-agent row was online with a dead pid"},
         true,
         "offline",
         {}},
        {"relay-gone",
         [](store::InfoJson& r) {
             r.state = "live_agent";
             r.pid_role = store::PidRole::Relay;
             r.pid_started_at = sys::process_start_stamp(::getpid()).value_or(0) + 1;
         },
         true,
         [](const fs::path& dir, const fs::path& root) {
             ASSERT_TRUE(store::atomic_write(dir / "ready", "", true));
             ASSERT_TRUE(store::registry_insert("relay-gone", "127.0.0.1:9", own_pid(), root));
         },
         {"RELAY_DEATH_CONVERGED:{id}: relay pid " + std::to_string(own_pid()) +
          " is provably gone — cleared ready marker, address and online stamp [REQ-RELAY-DEATH-CONVERGENCE]"},
         true,
         "offline",
         {}},
        {"binder-gone",
         [](store::InfoJson& r) {
             r.state = "live_agent";
             r.pid_role = store::PidRole::Binder;
             r.pid_started_at = 1;
         },
         true,
         {},
         {},
         false,
         "online",
         {}},
        {"relay-locked",
         [](store::InfoJson& r) {
             r.state = "live_agent";
             r.pid_role = store::PidRole::Relay;
             r.pid = store::PidValue::number(dead_pid());
         },
         true,
         [](const fs::path& dir, const fs::path&) {
             fs::remove(dir / ".info.lock");
             fs::create_directories(dir / ".info.lock" / "x");
         },
         {"RELAY_DEATH_CONVERGE_FAIL:{id}: "},
         false,
         "online",
         {}},
    };
    Census census;
    for (const auto& c : cases) {
        make(c.name, c);
        if (c.in_census) census.insert(c.name);
    }
    std::vector<std::string> lines;
    const auto offlined =
        liveness_reconcile(root(), census, [&](std::string_view l) { lines.emplace_back(l); });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> mine;
        for (const auto& l : lines)
            if (l.find(":" + c.name + ":") != std::string::npos ||
                l.find(":" + c.name + " ") != std::string::npos)
                mine.push_back(l);
        ASSERT_EQ(mine.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < mine.size(); ++i)
            EXPECT_THAT(mine[i], ::testing::StartsWith(with_id(c.lines[i], c.name)));
        EXPECT_EQ(offlined.contains(c.name), c.offlined);
        const auto after = store::info_read(root() / c.name);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, c.status_after);
        if (c.check) c.check(*after);
    }
    // The relay's readiness marker and registry row went with it.
    EXPECT_FALSE(fs::exists(root() / "relay-gone" / "ready"));
    EXPECT_EQ(store::registry_lookup_live_address("relay-gone", root()), std::nullopt);
    // A dead harness's custody is cleared.
    EXPECT_FALSE(store::resume_custody_is_held(root() / "hosted-dead"));
    EXPECT_TRUE(fs::exists(store::identity_dir_in(home_.path) / "advertise-now"));
}

// The census is taken before the records are read: a session started in
// between has bound its record online by the time it is read, and only the
// broker asked again can tell it from a dead harness. The second answer,
// not the first, decides; an answer that cannot be had takes nothing offline.
TEST_F(LivenessReconcile, ASessionTheCensusMissedIsAskedForAgainBeforeItIsTakenOffline) {
    struct Recounted {
        std::string name;
        std::optional<bool> holds;  // none: the broker cannot be asked
        bool offlined;
    };
    const std::vector<Recounted> cases = {
        {"bound-since", true, false},
        {"still-gone", false, true},
        {"unanswered", std::nullopt, false},
    };
    Case hosted;
    hosted.shape = [](store::InfoJson& r) { r.controllable = true; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a bind that came after the census leaves: online, hosted, its session's id.
        const auto dir = make(c.name, hosted);
        int asked = 0;
        const Recount recount = [&]() -> std::optional<Census> {
            ++asked;
            if (!c.holds) return std::nullopt;
            return *c.holds ? Census{c.name} : Census{};
        };
        std::vector<std::string> lines;
        const auto offlined =
            liveness_reconcile(root(), {}, [&](std::string_view l) { lines.emplace_back(l); }, recount);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(offlined.contains(c.name), c.offlined);
        const auto after = store::info_read(dir);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, c.offlined ? "offline" : "online");
        EXPECT_EQ(after->rest_state, c.offlined ? "suspended" : "active");
        EXPECT_EQ(lines.empty(), !c.offlined) << ::testing::PrintToString(lines);
        fs::remove_all(dir);
    }
    // A record the first census holds costs no second question.
    make("held", hosted);
    int asked = 0;
    (void)liveness_reconcile(root(), Census{"held"}, {}, [&]() -> std::optional<Census> {
        ++asked;
        return Census{};
    });
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(store::info_read(root() / "held")->status, "online");
}

TEST_F(LivenessReconcile, AnUnreadableRecordIsSkippedAndNothingIsDeleted) {
    const auto dir = root() / "garbled";
    ASSERT_TRUE(store::create_private_dirs(dir));
    ASSERT_TRUE(store::atomic_write(dir / "info.json", "{not json", true));
    std::vector<std::string> lines;
    EXPECT_TRUE(liveness_reconcile(root(), {}, [&](std::string_view l) { lines.emplace_back(l); }).empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fs::exists(dir / "info.json"));
}

// The live-agent host keeps the records from pass to pass: a pass over
// records nobody rewrote reads none of them, and a record rewritten between
// two passes is read again and repaired by the second.
TEST_F(LivenessReconcile, APassReadsOnlyTheRecordsRewrittenSinceThePreviousOne) {
    Case hosted;
    hosted.shape = [](store::InfoJson& r) { r.controllable = true; };
    const std::vector<std::string> ids = {"steady-a", "steady-b", "touched"};
    // Each record stands a while before the passes, as the cache trusts
    // only a stamp older than the clock's tick.
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (std::chrono::system_clock::now() - std::chrono::seconds(10)).time_since_epoch())
                             .count();
    for (const auto& id : ids) {
        make(id, hosted);
        ASSERT_TRUE(sys::touch_at(root() / id / "info.json", settled));
    }
    const Census census(ids.begin(), ids.end());
    store::RecordCache records;
    std::vector<std::string> lines;
    const LineOut out = [&](std::string_view l) { lines.emplace_back(l); };

    (void)liveness_reconcile(root(), endpoint_view(root(), records), census, out);
    records.end_pass();
    EXPECT_EQ(records.reads(), ids.size());
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);

    (void)liveness_reconcile(root(), endpoint_view(root(), records), census, out);
    records.end_pass();
    EXPECT_EQ(records.reads(), ids.size()) << "a pass with nothing changed read a record";

    // Rewritten between the passes (as a viewer's attach leaves it): the next
    // pass must see the change, not its memory of the record.
    ASSERT_TRUE(store::info_set_driven_by(root() / "touched", std::string("someone")));
    (void)liveness_reconcile(root(), endpoint_view(root(), records), Census{"steady-a", "steady-b"}, out);
    records.end_pass();
    EXPECT_EQ(records.reads(), ids.size() + 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), ::testing::StartsWith("CONTROL_REAP_NO_SESSION:touched:"));
    EXPECT_THAT(lines.back(), ::testing::StartsWith("LIVENESS_RECONCILE_OFFLINE:touched:"));
    EXPECT_EQ(store::info_read(root() / "touched")->status, "offline");
}

}  // namespace
}  // namespace vyn::hubs::livehost::liveness_reconcile_test
