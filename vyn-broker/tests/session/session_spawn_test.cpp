#include "vyn/broker/session/session_spawn.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "broker_fixture.hpp"
#include "vyn/broker/session/publication_gate.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/test_seams.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"

namespace vyn::broker::spawn_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::next;
using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using testing::until;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000cc.sock";

// The runtime directory comes first: the broker's socket is bound in it.
struct PrivateRuntime {
    TempRuntime runtime;
};

// A bound broker in a private home and runtime directory.
class Broker : private PrivateRuntime, public testing::BoundBroker {
  public:
    Broker() : BoundBroker(name) {}
    std::size_t rows() {
        std::lock_guard lock(state->sessions.mu);
        return state->sessions.rows.size();
    }
    // An agent adapter makes a later spawn for the session's endpoint probe its client tree.
    void give_adapter(std::uint64_t session_id) {
        std::lock_guard lock(state->sessions.mu);
        state->sessions.rows.at(session_id).adapter = "claude";
    }
    // Waits, loosely bounded, for every spawn claim to be gone.
    bool claims_released() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(state->sessions.claims_mu);
                if (state->sessions.spawn_claims.empty()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    ScopedEnv vyn_home{"VYN_HOME", dir.path().c_str()};
};

Json spawn_payload(std::string endpoint, std::string program, std::vector<std::string> args) {
    return Json{{"program", std::move(program)},
                {"args", std::move(args)},
                {"rows", 24},
                {"cols", 80},
                {"endpoint", std::move(endpoint)}};
}

Spawned spawned_reply(const Stream& s) {
    return proto::decode_record<Spawned>(until(s, "spawned").back().payload).value();
}

// A session of `sleep 30` for the endpoint, spawned through `s`.
Spawned spawn_sleeper(const Stream& s, std::string endpoint) {
    send(s, "spawn", spawn_payload(std::move(endpoint), "/bin/sleep", {"30"}));
    return spawned_reply(s);
}

const Envelope& first_of(const std::vector<Envelope>& frames, std::string_view kind) {
    for (auto& f : frames)
        if (f.kind == kind) return f;
    throw std::runtime_error(fmt::format("no {} frame", kind));
}

std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error");
    return proto::decode_record<ErrorEvent>(e.payload).value().message;
}

std::string phase_of(const std::string& line) {
    auto at = line.find("phase=");
    auto end = line.find(' ', at);
    return line.substr(at + 6, end - at - 6);
}

TEST(SessionSpawn, TheSpawnerControlsTheSessionFromItsOutputToItsExit) {
    Broker broker;
    auto dir = store::endpoint_dir("alpha").value();
    fs::create_directories(dir);
    store::InfoJson marked;
    marked.id = "alpha";
    marked.driven_by = "rc:elsewhere";
    marked.controlled = true;
    marked.viewer_count = 2;
    ASSERT_TRUE(store::info_write_locked(dir, marked).has_value());
    auto c = broker.client();
    send(c, "spawn", spawn_payload("alpha", "/bin/sh", {"-c", "echo hi"}));
    auto frames = until(c, "exit");
    auto spawned = proto::decode_record<Spawned>(first_of(frames, "spawned").payload).value();
    EXPECT_EQ(spawned.session_id, 1u);
    ASSERT_TRUE(spawned.pid.has_value());

    std::string output;
    for (auto& f : frames) {
        if (f.kind != "output") continue;
        auto event = proto::decode_record<OutputEvent>(f.payload).value();
        EXPECT_EQ(event.session_id, 1u);
        output += proto::b64_decode(event.data_b64).value();
    }
    EXPECT_THAT(output, HasSubstr("hi"));
    EXPECT_EQ(frames.back().kind, "exit");
    auto exit = proto::decode_record<ExitEvent>(frames.back().payload).value();
    EXPECT_EQ(exit.session_id, 1u);
    EXPECT_EQ(exit.code, std::optional<std::int32_t>(0));

    ASSERT_TRUE(broker.lines.wait_for("phase=row_removed"));
    std::vector<std::string> phases;
    for (auto& line : broker.lines.matching("SPAWN_PHASE:alpha "))
        phases.push_back(phase_of(line));
    EXPECT_EQ(phases, (std::vector<std::string>{"received", "gate_claimed", "pty_creating", "pty_created",
                                                "input_writer", "log_ready", "drain_armed", "waiter_armed",
                                                "translation_ready", "row_inserted", "row_removed"}));
    EXPECT_THAT(broker.lines.matching("phase=received")[0], HasSubstr("t_ms="));
    EXPECT_THAT(broker.lines.matching("phase=received")[0], HasSubstr(" fresh=false"));
    EXPECT_THAT(broker.lines.matching("phase=pty_creating")[0], HasSubstr("program=/bin/sh"));
    EXPECT_THAT(broker.lines.matching("phase=pty_created")[0],
                HasSubstr(fmt::format("pid=Some({})", *spawned.pid)));
    EXPECT_THAT(broker.lines.matching("phase=row_removed")[0], HasSubstr("session=1 lived_ms="));
    EXPECT_EQ(broker.rows(), 0u);
    EXPECT_TRUE(broker.claims_released());
    // The end of the session cleared the endpoint's attachment marks.
    auto info = store::info_read(dir).value();
    EXPECT_FALSE(info.driven_by.has_value());
    EXPECT_FALSE(info.controlled);
    EXPECT_FALSE(info.viewer_count.has_value());
}

TEST(SessionSpawn, ACursorRequestIsAnsweredFromTheSessionsScreen) {
    Broker broker;
    auto c = broker.client();
    send(c, "spawn",
         spawn_payload("", "/bin/sh",
                       {"-c",
                        "stty -icanon -echo; printf 'ab\\033[6n'; a=$(dd bs=1 count=6 2>/dev/null); "
                        "printf '<%s>' \"${a#?}\""}));
    std::string output;
    for (auto& f : until(c, "exit"))
        if (f.kind == "output")
            output +=
                proto::b64_decode(proto::decode_record<OutputEvent>(f.payload).value().data_b64).value();
    EXPECT_THAT(output, HasSubstr("<[1;3R>"));
    EXPECT_THAT(output, ::testing::Not(HasSubstr("\x1b[6n")));
}

TEST(SessionSpawn, OneEndpointRunsOneProgramAndFreshSpawnsGetATypedConflict) {
    Broker broker;
    auto a = broker.client(), b = broker.client();
    // Both at once: one claims, the other waits for the claim and finds the row.
    send(a, "spawn", spawn_payload("beta", "/bin/sleep", {"30"}));
    send(b, "spawn", spawn_payload("beta", "/bin/sleep", {"30"}));
    auto first = spawned_reply(a);
    auto second = spawned_reply(b);
    EXPECT_EQ(first.session_id, second.session_id);
    EXPECT_EQ(first.pid, second.pid);
    // Both answers carry the stamp the broker read while the program was its
    // own, which a launcher records in place of one it would read later.
    ASSERT_TRUE(first.pid);
    const auto stamp = sys::process_start_stamp(*first.pid);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(first.pid_started_at, stamp);
    EXPECT_EQ(second.pid_started_at, stamp);
    EXPECT_EQ(broker.lines.matching("phase=pty_creating").size(), 1u);
    ASSERT_EQ(broker.lines.matching("SPAWN_DEDUP:beta: endpoint already has a live session").size(), 1u);
    EXPECT_EQ(broker.rows(), 1u);

    auto fresh = broker.client();
    send(fresh, "spawn-fresh", spawn_payload("beta", "/bin/sleep", {"30"}));
    auto conflict = next(fresh);
    ASSERT_EQ(conflict.kind, "spawn-conflict");
    EXPECT_EQ(conflict.payload.dump(),
              fmt::format(R"({{"endpoint":"beta","session_id":{}}})", first.session_id));
    EXPECT_EQ(broker.lines.matching("SPAWN_FRESH_CONFLICT:beta:").size(), 1u);
    EXPECT_EQ(broker.rows(), 1u);
    // Not attached: no connection but the spawner's holds the session.
    EXPECT_EQ(broker.state->scopes.holders_of(first.session_id),
              2u);  // the spawner and the deduplicated spawn

    // Either spawner may have won the claim, so only the table shows the end.
    send(a, "kill", Json{{"session_id", first.session_id}});
    ASSERT_TRUE(broker.lines.wait_for("phase=row_removed"));
    EXPECT_EQ(broker.rows(), 0u);
}

TEST(SessionSpawn, AnEmptyEndpointNeverWaitsNorDeduplicates) {
    Broker broker;
    auto c = broker.client();
    auto one = spawn_sleeper(c, "");
    auto two = spawn_sleeper(c, "");
    EXPECT_NE(one.session_id, two.session_id);
    EXPECT_NE(one.pid, two.pid);
    EXPECT_EQ(broker.rows(), 2u);
    EXPECT_TRUE(broker.lines.matching("phase=gate_claimed").empty());
    EXPECT_TRUE(broker.lines.matching("SPAWN_DEDUP").empty());
    send(c, "kill", Json{{"session_id", one.session_id}});
    auto exit = proto::decode_record<ExitEvent>(until(c, "exit").back().payload).value();
    EXPECT_EQ(exit.session_id, one.session_id);
    EXPECT_EQ(exit.code, std::optional<std::int32_t>(128 + 9));
}

TEST(SessionSpawn, AProgramThatCannotStartFailsAndReleasesItsClaim) {
    Broker broker;
    auto c = broker.client();
    send(c, "spawn", spawn_payload("gamma", "/no/such/program", {}));
    EXPECT_THAT(error_text(next(c)), HasSubstr("spawn failed: "));
    auto failed = broker.lines.matching("phase=pty_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("SPAWN_PHASE:gamma phase=pty_failed t_ms="));
    EXPECT_THAT(failed[0], HasSubstr(" err="));
    EXPECT_TRUE(broker.lines.matching("phase=pty_created").empty());
    EXPECT_TRUE(broker.claims_released());
    EXPECT_EQ(broker.rows(), 0u);
    // The endpoint is free again, and a bad payload names itself.
    send(c, "spawn", spawn_payload("gamma", "/bin/true", {}));
    EXPECT_EQ(until(c, "spawned").back().kind, "spawned");
    send(c, "spawn-fresh", Json{{"rows", 1}});
    EXPECT_THAT(error_text(until(c, "error").back()), HasSubstr("bad spawn payload: "));
}

TEST(SessionSpawn, ASessionWhoseClientIsDeadButUnprovenIsNeitherKilledNorReplaced) {
    Broker broker;
    auto c = broker.client();
    auto live = spawn_sleeper(c, "delta");
    {
        // The row's child is dead to the gate (an adapter session past a zero
        // grace with no descendants), and its start stamp was never recorded.
        std::lock_guard table(broker.state->sessions.mu);
        auto& row = broker.state->sessions.rows.at(live.session_id);
        row.adapter = "claude";
        row.recorded_start.reset();
    }
    ScopedEnv grace("VYN_SPAWN_CLIENT_GRACE_MS", "0");
    send(c, "spawn", spawn_payload("delta", "/bin/sleep", {"30"}));
    EXPECT_EQ(error_text(until(c, "error").back()),
              fmt::format("SPAWN_ZOMBIE_REAP_DECLINE:delta: session {}: identity-unproven", live.session_id));
    EXPECT_EQ(broker.lines
                  .matching(fmt::format("SPAWN_ZOMBIE_REAP_DECLINE:delta: session {} pid=Some({}) "
                                        "reason=identity-unproven — no kill or forced de-table",
                                        live.session_id, *live.pid))
                  .size(),
              1u);
    EXPECT_EQ(broker.rows(), 1u);
    EXPECT_TRUE(sys::pid_alive(*live.pid));
}

TEST(SessionSpawn, ADeadClientTreeWithAProvenIdentityIsKilledAndRespawned) {
    Broker broker;
    auto c = broker.client();
    auto old = spawn_sleeper(c, "epsilon");
    broker.give_adapter(old.session_id);
    ScopedEnv grace("VYN_SPAWN_CLIENT_GRACE_MS", "0");
    auto d = broker.client();
    auto fresh = spawn_sleeper(d, "epsilon");
    EXPECT_NE(fresh.session_id, old.session_id);
    EXPECT_EQ(broker.lines
                  .matching(fmt::format("SPAWN_ZOMBIE_REAP:epsilon: claimed session {} has a dead client "
                                        "tree",
                                        old.session_id))
                  .size(),
              1u);
    // The old session's own waiter removed it; its controller heard the end.
    EXPECT_EQ(until(c, "exit").back().kind, "exit");
    EXPECT_TRUE(broker.lines.matching("SPAWN_ZOMBIE_FORCE_DETABLE").empty());
    EXPECT_EQ(broker.rows(), 1u);
}

TEST(SessionSpawn, AClaimStalledPastItsCeilingIsTakenOverAndKeptFromItsOldOwner) {
    Broker broker;
    {
        std::lock_guard claims(broker.state->sessions.claims_mu);
        broker.state->sessions.spawn_claims["eta"] =
            SpawnClaim{41, std::chrono::steady_clock::now() - 31s, "drain_armed"};
    }
    auto c = broker.client();
    (void)spawn_sleeper(c, "eta");
    auto takeover =
        broker.lines.matching("SPAWN_WEDGE_TAKEOVER:eta: claim gen 41 wedged in phase drain_armed for ");
    ASSERT_EQ(takeover.size(), 1u);
    EXPECT_THAT(takeover[0],
                HasSubstr("(ceiling 30000ms) — taking over [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]"));
    EXPECT_EQ(broker.rows(), 1u);
    // The spawn that took over releases its claim once it has answered.
    EXPECT_TRUE(broker.claims_released());
}

TEST(SessionSpawn, TheTestSwitchesOfTheWaiterAndOfFreshSpawns) {
    VYN_SKIP_WITHOUT_TEST_SEAMS(
        "VYN_TEST_SPAWN_FRESH_UNSUPPORTED, VYN_TEST_EXIT_WAIT_ERR and VYN_TEST_EXIT_WAITER_SUPPRESSED");
    Broker broker;
    auto c = broker.client();
    {
        ScopedEnv unsupported("VYN_TEST_SPAWN_FRESH_UNSUPPORTED", "");
        send(c, "spawn-fresh", spawn_payload("theta", "/bin/true", {}));
        EXPECT_EQ(error_text(next(c)), R"(unknown command kind "spawn-fresh")");
    }
    {
        ScopedEnv wait_err("VYN_TEST_EXIT_WAIT_ERR", "");
        send(c, "spawn", spawn_payload("theta", "/bin/true", {}));
        auto spawned = spawned_reply(c);
        auto exit = proto::decode_record<ExitEvent>(until(c, "exit").back().payload).value();
        EXPECT_FALSE(exit.code.has_value());
        EXPECT_EQ(
            broker.lines.matching(fmt::format("EXIT_WAIT_FAILED:theta session={}: ", spawned.session_id))
                .size(),
            1u);
    }
    // A suppressed waiter never de-tables: a later spawn that reaps the dead
    // session waits its 5 s and then removes the row itself.
    Spawned stuck;
    {
        ScopedEnv suppressed("VYN_TEST_EXIT_WAITER_SUPPRESSED", "");
        stuck = spawn_sleeper(c, "iota");
    }
    broker.give_adapter(stuck.session_id);
    ScopedEnv grace("VYN_SPAWN_CLIENT_GRACE_MS", "0");
    auto d = broker.client();
    auto replaced = spawn_sleeper(d, "iota");
    EXPECT_NE(replaced.session_id, stuck.session_id);
    EXPECT_EQ(broker.lines
                  .matching(fmt::format(
                      "SPAWN_ZOMBIE_FORCE_DETABLE:iota: exit-waiter never reaped dead session {} — "
                      "de-tabled directly",
                      stuck.session_id))
                  .size(),
              1u);
    EXPECT_EQ(broker.rows(), 1u);
    // Its controller heard the end without a status.
    auto exit = proto::decode_record<ExitEvent>(until(c, "exit").back().payload).value();
    EXPECT_EQ(exit.session_id, stuck.session_id);
    EXPECT_FALSE(exit.code.has_value());
}

// The publication gate holds the spawn between the program's start and the
// row's insertion; a program that ends in that window must not stay listed.
TEST(SessionSpawn, AProgramThatEndsBeforeItsRowIsInsertedLeavesNoRowBehind) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    Broker broker;
    fs::path barrier = broker.dir.path() / "barrier";
    fs::create_directories(barrier);
    ScopedEnv gate("VYN_TEST_ER309_DIR", barrier.c_str());
    ScopedEnv resident("XDG_DATA_HOME", (broker.dir.path() / "resident").c_str());
    process_gate_flags().publication.store(false);  // fires once per process
    auto c = broker.client();
    send(c, "spawn", spawn_payload("zeta", "/bin/true", {}));
    ASSERT_TRUE(broker.lines.wait_for("ER309_GATE_WAIT:"));
    auto held = Json::parse(testing::read_text(barrier / "publication-held.json"));
    auto pid = held["pid"].get<std::uint32_t>();
    for (int i = 0; i < 2000 && sys::pid_alive(pid); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(sys::pid_alive(pid));  // ended and reaped while the spawn is held
    EXPECT_EQ(broker.rows(), 0u);
    EXPECT_TRUE(broker.lines.matching("row_removed").empty());

    testing::write_text(barrier / "release-publication", "");
    auto frames = until(c, "exit");
    EXPECT_EQ(first_of(frames, "spawned").kind, "spawned");
    ASSERT_TRUE(broker.lines.wait_for("phase=row_removed"));
    EXPECT_THAT(broker.lines.matching("phase=row_removed")[0], HasSubstr("lived_ms="));
    EXPECT_EQ(broker.rows(), 0u);
}

}  // namespace
}  // namespace vyn::broker::spawn_test
