#include "vyn/daemon/session_spawn.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "captured_lines.hpp"
#include "scratch_dir.hpp"
#include "socket_fixture.hpp"
#include "vyn/daemon/base64.hpp"
#include "vyn/daemon/error_event.hpp"
#include "vyn/daemon/session_list_records.hpp"
#include "vyn/daemon/session_records.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::TempRuntime;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000cc.sock";

// A bound broker in a private home and runtime directory, its accept loop on a thread.
class Broker {
  public:
    Broker() {
        auto bound =
            broker_bind(name, home.path() / "daemon-effects.log", nullptr, BrokerBindOptions{lines.sink()});
        if (!bound) throw std::runtime_error(bound.error());
        state = *bound;
        loop = std::async(std::launch::async, [this] { return broker_accept_loop(*state); });
    }
    ~Broker() {
        broker_shutdown(*state);
        loop.wait();
        state.reset();  // kills what is still hosted and waits for the exit waiters
    }
    Stream client() {
        auto s = transport_connect(name);
        if (!s) throw std::runtime_error(s.error().text());
        if (!send_hello(*s, Role::Brain)) throw std::runtime_error("hello");
        return std::move(*s);
    }
    std::size_t rows() {
        std::lock_guard lock(state->sessions_mu);
        return state->sessions.size();
    }

    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
    testing::CapturedLines lines;
    std::shared_ptr<BrokerState> state;
    std::future<std::expected<void, IoError>> loop;
};

Json spawn_payload(std::string endpoint, std::string program, std::vector<std::string> args) {
    return Json{{"program", std::move(program)},
                {"args", std::move(args)},
                {"rows", 24},
                {"cols", 80},
                {"endpoint", std::move(endpoint)}};
}

void send(const Stream& s, std::string kind, Json payload) {
    ASSERT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
}

Envelope next(const Stream& s) {
    auto frame = read_frame(s, std::chrono::steady_clock::now() + 30s);
    if (!frame) throw std::runtime_error(frame.error().text());
    return *frame;
}

// Frames up to and including the first of `kind`.
std::vector<Envelope> until(const Stream& s, std::string_view kind) {
    std::vector<Envelope> frames;
    for (;;) {
        frames.push_back(next(s));
        if (frames.back().kind == kind) return frames;
    }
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
        output += b64_decode(event.data_b64).value();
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
    std::lock_guard claims(broker.state->claims_mu);
    EXPECT_TRUE(broker.state->spawn_claims.empty());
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
    {
        // Not attached: no connection but the spawner's holds the session.
        std::lock_guard lock(broker.state->scopes_mu);
        std::size_t holders = 0;
        for (auto& [conn, scope] : broker.state->scopes)
            holders += std::count(scope.attached_sessions.begin(), scope.attached_sessions.end(),
                                  first.session_id) > 0;
        EXPECT_EQ(holders, 2u);  // the spawner and the deduplicated spawn
    }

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
    {
        std::lock_guard claims(broker.state->claims_mu);
        EXPECT_TRUE(broker.state->spawn_claims.empty());
    }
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
        std::lock_guard table(broker.state->sessions_mu);
        auto& row = broker.state->sessions.at(live.session_id);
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
    {
        std::lock_guard table(broker.state->sessions_mu);
        broker.state->sessions.at(old.session_id).adapter = "claude";
    }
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

// The publication gate holds the spawn between the program's start and the
// row's insertion; a program that ends in that window must not stay listed.
TEST(SessionSpawn, AProgramThatEndsBeforeItsRowIsInsertedLeavesNoRowBehind) {
    Broker broker;
    fs::path barrier = broker.home.path() / "barrier";
    fs::create_directories(barrier);
    ScopedEnv gate("VYN_TEST_ER309_DIR", barrier.c_str());
    ScopedEnv resident("XDG_DATA_HOME", (broker.home.path() / "resident").c_str());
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
}  // namespace vyn::daemon
