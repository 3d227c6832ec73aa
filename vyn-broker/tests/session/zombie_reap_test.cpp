/*
 * Checks the decisions that end or replace a spawned client: whether a recorded pid may be killed,
 * whether a client's process tree counts as dead, and whether a new spawn may claim its place. The
 * first two act through a ProcessProbe, which FakeProcesses fills with canned answers while noting
 * each pid it is told to terminate. One test uses the real system instead, on its own pid. Two
 * tests set the grace period through an environment variable held for their scope.
 */
#include "vyn/broker/session/zombie_reap.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vyn/broker/session/session_spawn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::broker {
namespace {

using vyn::test_support::ScopedEnv;

// The defaults describe a process whose birth record is gone but which still reads as alive; a
// test sets the fields it depends on before it takes the probe.
struct FakeProcesses {
    ProcessBirth birth = BirthGone{};
    bool alive = true;
    bool descendant = false;
    std::vector<std::uint32_t> terminated;
    ProcessProbe probe() {
        // The callbacks are matched by position: birth, terminate, alive, descendant. The last two
        // have the same shape, so swapping them would compile and quietly reverse the tests. They
        // point into this object, which must outlive the probe.
        return ProcessProbe{
            [this](std::uint32_t) { return birth; },
            [this](std::uint32_t pid) { terminated.push_back(pid); },
            [this](std::uint32_t) { return alive; },
            [this](std::uint32_t) { return descendant; },
        };
    }
};

// Flattens the outcome to text so that a table row can hold it. The recycled form gives the
// recorded start first and the observed one second.
std::string describe(const ZombieReapOutcome& outcome) {
    if (std::holds_alternative<ReapReaped>(outcome)) return "reaped";
    if (std::holds_alternative<ReapKilled>(outcome)) return "killed";
    if (auto* r = std::get_if<ReapRecycled>(&outcome))
        return "recycled " + std::to_string(r->recorded) + " " + std::to_string(r->observed);
    return "declined " + std::get<ReapDeclined>(outcome).reason;
}

// A pid alone proves nothing because the system reuses pids; the start time must match as well.
// Recorded 5 and observed 5 is a kill, 5 and 9 is another process and left alone, and a start
// missing on either side declines. A process that is gone needs no proof.
TEST(ZombieReap, OnlyAProvenIdentityIsKilled) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> pid;
        std::optional<std::uint64_t> recorded;
        ProcessBirth birth;
        std::string outcome;
        bool signalled;
    } cases[] = {
        {"no pid", std::nullopt, 5, BirthObserved{5}, "declined pid-unknown", false},
        {"gone", 40, 5, BirthGone{}, "reaped", false},
        {"gone without a recorded start", 40, std::nullopt, BirthGone{}, "reaped", false},
        {"same start", 40, 5, BirthObserved{5}, "killed", true},
        {"pid reused", 40, 5, BirthObserved{9}, "recycled 5 9", false},
        {"no recorded start", 40, std::nullopt, BirthObserved{5}, "declined identity-unproven", false},
        {"start unreadable", 40, 5, BirthUnknown{}, "declined identity-unproven", false},
    };
    for (auto& c : cases) {
        FakeProcesses processes;
        processes.birth = c.birth;
        EXPECT_EQ(describe(zombie_reap(c.pid, c.recorded, processes.probe())), c.outcome) << c.name;
        // Compares the whole list, so a second signal or one to another pid fails too.
        EXPECT_EQ(processes.terminated,
                  c.signalled ? std::vector<std::uint32_t>{40} : std::vector<std::uint32_t>{})
            << c.name;
    }
}

TEST(ZombieReap, AClientTreeIsDeadWhenItsRootIsGoneOrAnAdapterRootStandsAlonePastTheGrace) {
    ScopedEnv grace("VYN_SPAWN_CLIENT_GRACE_MS", "1000");
    struct Case {
        const char* name;
        std::optional<std::uint32_t> pid;
        bool alive, has_adapter, descendant;
        std::uint64_t age_ms;
        // An unknown pid is not dead even though the probe says not alive, since there is no root
        // to judge. Age matters only for a living adapter root without descendants: 999 ms is
        // within the grace of 1000, and 1000 is past it.
        bool dead;
    } cases[] = {
        {"unknown pid", std::nullopt, false, true, false, 5000, false},
        {"root gone", 40, false, false, false, 0, true},
        {"plain session running", 40, true, false, false, 5000, false},
        {"adapter within the grace", 40, true, true, false, 999, false},
        {"adapter alone past the grace", 40, true, true, false, 1000, true},
        {"adapter with a live descendant", 40, true, true, true, 5000, false},
    };
    for (auto& c : cases) {
        FakeProcesses processes;
        processes.alive = c.alive;
        processes.descendant = c.descendant;
        EXPECT_EQ(client_tree_dead(c.pid, c.has_adapter, c.age_ms, processes.probe()), c.dead) << c.name;
    }
}

TEST(ZombieReap, TheSystemProbeSeesThisProcessAsItselfAndAFreePidAsGone) {
    auto self = static_cast<std::uint32_t>(::getpid());
    auto birth = process_birth_observe(self);
    ASSERT_TRUE(std::holds_alternative<BirthObserved>(birth));
    // This pid, 2,147,483,632, is far above the highest one Linux hands out, so no process can
    // hold it.
    EXPECT_TRUE(std::holds_alternative<BirthGone>(process_birth_observe(0x7ffffff0u)));
    // The start recorded for this very process proves it, so only a different stamp is safe to test.
    auto stamp = std::get<BirthObserved>(birth).start;
    EXPECT_EQ(describe(zombie_reap(self, stamp + 1)),
              "recycled " + std::to_string(stamp + 1) + " " + std::to_string(stamp));
}

// A live session wins over everything. Otherwise a spawn in flight blocks a new one unless the
// third flag is set, which lets the claim through.
TEST(SpawnGate, VerdictsAndCeilings) {
    EXPECT_EQ(spawn_gate_verdict(true, true, false), SpawnGateVerdict::AlreadyLive);
    EXPECT_EQ(spawn_gate_verdict(false, true, false), SpawnGateVerdict::InFlight);
    EXPECT_EQ(spawn_gate_verdict(false, true, true), SpawnGateVerdict::Claim);
    EXPECT_EQ(spawn_gate_verdict(false, false, false), SpawnGateVerdict::Claim);
    EXPECT_EQ(wedge_ceiling("pty_creating"), std::chrono::seconds(120));
    EXPECT_EQ(wedge_ceiling("gate_claimed"), std::chrono::seconds(30));
    EXPECT_EQ(wedge_ceiling("row_inserted"), std::chrono::seconds(30));
    // The value is not a number, so the grace falls back to its default of 30 seconds.
    ScopedEnv grace("VYN_SPAWN_CLIENT_GRACE_MS", "soon");
    EXPECT_EQ(spawn_client_grace(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace vyn::broker
