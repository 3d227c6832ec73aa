// The engine room on a live broker socket: bring-up through the code gate with
// an injected clock, admit tickets at "subscribe", the effects of taking the
// controls, and the stamping of its record by "sessions".
#include "vyn/broker/engine_room.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "broker_fixture.hpp"
#include "vyn/broker/session/endpoint_stamp.hpp"
#include "vyn/broker/session/exit_waiter.hpp"
#include "vyn/broker/session/subscribe_arbitration.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/policy/engineroom/gate_ledger.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker::engine_room_test {
namespace {

namespace fs = std::filesystem;
namespace er = policy::engineroom;
using testing::next_of;
using testing::read_text;
using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using testing::write_text;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000e6.sock";
constexpr std::uint64_t code_time = 1'700'000'000;  // the Unix second every code is judged at

struct PrivateHome {
    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
};

void write_script(const fs::path& path, const std::string& text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// A node with subnet "lab", an engine room bound to the harness adapter "er",
// and a launcher that brings the harness up as a spawn over the broker socket.
struct Rig : PrivateHome, testing::BoundBroker {
    std::atomic<std::uint64_t> wall{10'000'000};
    std::atomic<int> launches{0};
    bool launch_spawns = true;
    std::mutex posts_mu;
    std::vector<std::pair<std::string, std::string>> posts;
    fs::path typed;
    store::SubnetSeed member{};
    store::SubnetSeed admin{};

    Rig() : BoundBroker(name) {
        typed = home.path() / "typed.txt";
        (void)store::subnet_store_update([&](store::SubnetStore& s) {
            auto made = store::subnet_store_create(s, "lab", store::AccessMode::Open).value();
            member = store::subnet_record_seed(made).value();
            admin = store::subnet_record_admin_seed(made).value();
            return true;
        });
        EXPECT_TRUE(er::engine_room_provision(store::engine_room_path().value(), "lab", "er", 1).has_value());
        const auto dir = store::adapters_dir().value() / "er";
        runtime::registry::AdapterRecord record;
        record.name = "er";
        record.source_dir = dir.string();
        write_text(dir / "record.toml", runtime::registry::record_to_toml_text(record));
        write_text(dir / "manifest.toml",
                   "[adapter]\nname = \"er\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
                   "[session.self]\ncommand = \"sh\"\n");
        // Types a fixed word for every message it is handed.
        write_script(dir / "translate.sh", R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '{"text":"BRIEFED"}\n{"commit":true}\n' ;;
  esac
done
)SH");
        EngineRoomHooks hooks;
        hooks.wall_ms = [this] { return wall.load(); };
        hooks.code_secs = [] { return code_time; };
        hooks.presenter_wait = 10s;
        hooks.notify = [this](std::string_view subnet, std::string_view body) -> std::expected<void, std::string> {
            std::lock_guard lock(posts_mu);
            posts.emplace_back(subnet, body);
            return {};
        };
        hooks.launch = [this, dir](const EngineRoomLaunch& launch) -> std::expected<void, std::string> {
            ++launches;
            if (!launch_spawns) return std::unexpected(std::string("fixture harness declined"));
            auto client = wire::broker_connect(launch.broker_socket, 0);
            if (!client) return std::unexpected(client.error().text());
            wire::SpawnReq req;
            req.program = "/bin/sh";
            req.args = {"-c", fmt::format("stty raw -echo; cat > '{}'", typed.string())};
            req.rows = 24;
            req.cols = 80;
            req.endpoint = launch.endpoint;
            req.adapter = launch.adapter;
            req.translation_binary = std::vector<std::string>{(dir / "translate.sh").string()};
            auto spawned = wire::broker_spawn(*client, req);
            if (!spawned) return std::unexpected(spawned.error().text());
            return {};
        };
        state->engine_room.set(std::move(hooks));
    }

    std::string code_of(const store::SubnetSeed& seed) const { return net::totp_code_at(seed, code_time); }
    // A six-digit text neither seed accepts around the judged time.
    std::string wrong_code() const {
        for (int d = 0; d < 10; ++d) {
            std::string c(6, static_cast<char>('0' + d));
            if (!net::totp_matches(member, c, code_time) && !net::totp_matches(admin, c, code_time)) return c;
        }
        return "abcdef";
    }

    wire::BroughtUpReply bring_up(const Stream& s, std::optional<std::string> code) {
        Json payload{{"endpoint", "engine-room"}};
        if (code) payload["code"] = *code;
        send(s, "bring-up", payload);
        return proto::decode_record<wire::BroughtUpReply>(next_of(s, "brought-up").payload).value();
    }
    Json subscribe(const Stream& s, std::uint64_t session, std::optional<std::string> code) {
        Json payload{{"session_id", session}, {"from_seq", 0}, {"intent", "control"}};
        if (code) payload["code"] = *code;
        send(s, "subscribe", payload);
        return next_of(s, "subscribed").payload;
    }
    er::GateLedger ledger() const { return er::gate_ledger_load(store::engine_room_gate_path().value()); }
    fs::path er_dir() const { return store::endpoint_dir("engine-room").value(); }
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
};

TEST(EngineRoomBringUp, ARightCodeBringsItUpAndItsTicketTakesTheControlsOnce) {
    Rig rig;
    auto s = rig.client();
    const std::string code = rig.code_of(rig.member);
    const auto up = rig.bring_up(s, code);
    ASSERT_EQ(up.outcome, "admitted") << up.detail;
    EXPECT_EQ(up.detail, "the engine room is up.");
    ASSERT_TRUE(up.admit);
    EXPECT_EQ(up.admit->size(), 70u);
    EXPECT_TRUE(up.admit->starts_with("admit:"));
    EXPECT_EQ(rig.lines.count(fmt::format("ENGINE_ROOM_BROUGHT_UP:engine-room session={} adapter=er (gate admitted; "
                                          "one admit ticket minted, good for 30s)",
                                          up.session_id)),
              1u);
    EXPECT_EQ(rig.ledger(), (er::GateLedger{0, 0}));
    EXPECT_TRUE(fs::exists(store::engine_room_gate_path().value()));

    auto reply = rig.subscribe(s, up.session_id, up.admit);
    EXPECT_EQ(reply["role"], "controller");
    EXPECT_TRUE(reply.value("note", std::string()).starts_with("taking its controls.")) << reply.dump();

    // Spent: the same ticket admits nothing more.
    auto other = rig.client();
    reply = rig.subscribe(other, up.session_id, up.admit);
    EXPECT_EQ(reply["role"], "busy_controlled");
    EXPECT_EQ(reply["by"], std::string(engine_room_admit_unredeemed));
    EXPECT_EQ(rig.lines.count("decision=engine-room-admit-unredeemed"), 1u);

    // Up already: no gate, no ticket.
    const auto again = rig.bring_up(other, std::nullopt);
    EXPECT_EQ(again.outcome, "already-live");
    EXPECT_EQ(again.session_id, up.session_id);
    EXPECT_FALSE(again.admit);
    EXPECT_EQ(rig.launches.load(), 1);

    // Neither the code nor the ticket ever reaches a line.
    for (const auto& line : rig.lines.matching("")) {
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(up.admit->substr(6)), std::string::npos) << line;
    }
}

TEST(EngineRoomBringUp, WhileATicketIsLiveNothingElseTakesTheSeatAndWithoutOneTheGateJudges) {
    Rig rig;
    auto s = rig.client();
    const auto up = rig.bring_up(s, rig.code_of(rig.admin));
    ASSERT_EQ(up.outcome, "admitted") << up.detail;

    // A right code is no substitute for the live ticket.
    auto other = rig.client();
    auto reply = rig.subscribe(other, up.session_id, rig.code_of(rig.member));
    EXPECT_EQ(reply["role"], "busy_controlled");
    EXPECT_EQ(reply["by"], std::string(engine_room_admit_unredeemed));
    // A viewer is refused by the seat's own rule, and counts nothing.
    send(other, "subscribe", Json{{"session_id", up.session_id}, {"from_seq", 0}, {"intent", "viewer"}});
    EXPECT_EQ(next_of(other, "subscribed").payload["by"], std::string(engine_room_no_viewport));

    ASSERT_EQ(rig.subscribe(s, up.session_id, up.admit)["role"], "controller");
    send(s, "unsubscribe", Json{{"session_id", up.session_id}});

    // No ticket is live now: no code is judged by the gate.
    reply = rig.subscribe(other, up.session_id, std::nullopt);
    EXPECT_EQ(reply["role"], "busy_controlled");
    EXPECT_TRUE(reply["by"].get<std::string>().find("none was presented") != std::string::npos) << reply.dump();
    EXPECT_EQ(rig.lines.count("decision=engine-room-locked"), 1u);
    reply = rig.subscribe(other, up.session_id, rig.code_of(rig.member));
    EXPECT_EQ(reply["role"], "controller");
    EXPECT_FALSE(reply.contains("note"));
}

TEST(EngineRoomGate, WrongCodesAreCountedThrottledAndAlerted) {
    Rig rig;
    auto s = rig.client();
    const std::string wrong = rig.wrong_code();
    const std::string wrong_head =
        "bringing the engine room up needs a current member or admin code for subnet lab (`vyn rc engine-room "
        "--code <CODE>`); that was not one (attempt {}). Running elevated is not an alternative.";

    auto up = rig.bring_up(s, wrong);
    EXPECT_EQ(up.outcome, "refused");
    EXPECT_EQ(up.session_id, 0u);
    EXPECT_EQ(up.detail, fmt::format(fmt::runtime(wrong_head), 1));
    EXPECT_EQ(rig.ledger().failures, 1u);

    rig.wall += 500;
    up = rig.bring_up(s, rig.code_of(rig.member));
    EXPECT_EQ(up.detail,
              "too many wrong bring-up codes \u2014 try again in 1s. This attempt was not counted against the limit.");
    up = rig.bring_up(s, std::nullopt);  // no code inside the lockout is throttled too
    EXPECT_TRUE(up.detail.starts_with("too many wrong bring-up codes")) << up.detail;
    EXPECT_EQ(rig.ledger().failures, 1u);

    // Each after the previous lockout: attempts 2 and 3 raise nothing, 4 does.
    for (std::uint32_t n = 2; n <= 4; ++n) {
        rig.wall += er::gate_backoff_ms(n - 1);
        up = rig.bring_up(s, wrong);
        EXPECT_EQ(up.detail, fmt::format(fmt::runtime(wrong_head), n));
    }
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRINGUP_BRUTE_FORCE:"), 1u);
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRINGUP_BRUTE_FORCE:lab: 4 wrong bring-up codes have been presented at "
                              "this node's engine room."),
              1u);
    EXPECT_TRUE(rig.wait_for([&] {
        std::lock_guard lock(rig.posts_mu);
        return rig.posts.size() == 1;
    }));
    {
        std::lock_guard lock(rig.posts_mu);
        EXPECT_EQ(rig.posts.at(0).first, "lab");
        EXPECT_TRUE(rig.posts.at(0).second.starts_with("4 wrong bring-up codes")) << rig.posts.at(0).second;
    }
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRINGUP_REFUSED: engine-room-code-refused"), 4u);
    EXPECT_EQ(rig.launches.load(), 0);

    // After the lockout a right code resets the count.
    rig.wall += er::gate_backoff_ms(4);
    up = rig.bring_up(s, std::nullopt);
    EXPECT_TRUE(up.detail.find("none was presented. No attempt was counted") != std::string::npos) << up.detail;
    EXPECT_EQ(rig.ledger().failures, 4u);
    rig.launch_spawns = false;
    rig.state->engine_room.set([&] {
        auto hooks = rig.state->engine_room.get();
        hooks.ready_wait = 300ms;
        return hooks;
    }());
    up = rig.bring_up(s, rig.code_of(rig.member));
    EXPECT_EQ(up.detail, wire::bring_up_not_up_detail("er", 0));
    EXPECT_EQ(rig.ledger(), (er::GateLedger{0, 0}));
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_SPAWN_FAIL:engine-room: fixture harness declined"), 1u);
    EXPECT_EQ(rig.lines.count("ER_BRINGUP_WAIT_EXPIRED:engine-room adapter=er"), 1u);
}

TEST(EngineRoomGate, ParallelWrongCodesAreCountedOneAtATime) {
    Rig rig;
    const std::string wrong = rig.wrong_code();
    std::vector<std::thread> tries;
    std::atomic<int> counted{0};
    for (int i = 0; i < 8; ++i)
        tries.emplace_back([&] {
            auto s = rig.client();
            if (rig.bring_up(s, wrong).detail.find("that was not one") != std::string::npos) ++counted;
        });
    for (auto& t : tries) t.join();
    EXPECT_EQ(counted.load(), 1);
    EXPECT_EQ(rig.ledger().failures, 1u);
}

TEST(EngineRoomGate, AnotherEndpointOrABadPayloadIsNoAttempt) {
    Rig rig;
    auto s = rig.client();
    send(s, "bring-up", Json{{"endpoint", "alpha"}});
    auto other = proto::decode_record<wire::BroughtUpReply>(next_of(s, "brought-up").payload).value();
    EXPECT_EQ(other.outcome, "refused");
    EXPECT_EQ(other.detail, wire::bring_up_entrance_detail("alpha"));
    send(s, "bring-up", Json{{"code", "1"}});
    EXPECT_TRUE(proto::decode_record<ErrorEvent>(next_of(s, "error").payload)
                    .value()
                    .message.starts_with("bad bring-up payload: "));
    EXPECT_FALSE(fs::exists(store::engine_room_gate_path().value()));
}

TEST(EngineRoomGate, AdapterMissingLedgerDamagedOrNoEngineRoom) {
    Rig rig;
    const auto gate_path = store::engine_room_gate_path().value();
    const EngineRoomHooks hooks = rig.state->engine_room.get();
    const std::string right = rig.code_of(rig.member);

    // A damaged ledger refuses even a right code, and is left as it is.
    write_text(gate_path, "{not json");
    auto gate = engine_room_gate(right, hooks, rig.state->sink);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().refusal_class, "engine-room-ledger-unwritable");
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: "), 1u);
    // Without the adapter the ledger is neither read nor written: a right code
    // is refused as no-adapter, not as unwritable.
    fs::remove_all(store::adapters_dir().value() / "er");
    gate = engine_room_gate(right, hooks, rig.state->sink);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().refusal_class, "engine-room-no-adapter");
    EXPECT_EQ(read_text(gate_path), "{not json");

    ASSERT_TRUE(er::engine_room_remove().has_value());
    gate = engine_room_gate(right, hooks, rig.state->sink);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().refusal_class, "engine-room-unprovisioned");
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRINGUP_REFUSED: engine-room-unprovisioned \u2014 this node has no engine "
                              "room"),
              1u);
}

TEST(EngineRoomGate, CodeKindsOfTheHomeSubnet) {
    Rig rig;
    EXPECT_EQ(engine_room_code_kind("lab", rig.code_of(rig.member), code_time), CodeKind::Member);
    EXPECT_EQ(engine_room_code_kind("lab", rig.code_of(rig.admin), code_time), CodeKind::Admin);
    EXPECT_EQ(engine_room_code_kind("lab", rig.wrong_code(), code_time), std::nullopt);
    EXPECT_EQ(engine_room_code_kind("elsewhere", rig.code_of(rig.member), code_time), std::nullopt);
}

TEST(EngineRoomControls, AnAdminTakeEmpowersSweepsBriefsAndTheEmpowermentGoesWithTheController) {
    Rig rig;
    // The engine room's perch names its seat; two briefings of ended sessions wait.
    const auto dir = rig.er_dir();
    fs::create_directories(dir);
    auto info = store::info_json_new("engine-room", "t", 1, "seat-1", "online");
    info.home_subnet = "lab";
    ASSERT_TRUE(store::info_write_locked(dir, info).has_value());
    ASSERT_TRUE(store::spool_enqueue(dir, "vyn-engine-room", "old briefing one").has_value());
    ASSERT_TRUE(store::spool_enqueue(dir, "vyn-engine-room", "old briefing two").has_value());
    ASSERT_TRUE(store::spool_enqueue(dir, "alice", "a message").has_value());
    write_text(dir / ".idle", "");

    auto s = rig.client();
    const auto up = rig.bring_up(s, rig.code_of(rig.admin));
    ASSERT_EQ(up.outcome, "admitted") << up.detail;
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_PERCH_ANCHORED"), 0u);  // the record was there
    ASSERT_EQ(rig.subscribe(s, up.session_id, up.admit)["role"], "controller");

    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWERED:lab session=seat-1"), 1u);
    EXPECT_EQ(policy::empower::empowerments_load("seat-1").subnets, std::vector<std::string>{"lab"});
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRIEFING_SWEPT:engine-room: dropped 2 undelivered briefing(s)"), 1u);
    // The new briefing is typed into the session, and only the other sender's message waits.
    EXPECT_TRUE(rig.wait_for([&] {
        std::error_code ec;
        return fs::exists(rig.typed, ec) && read_text(rig.typed).find("BRIEFED") != std::string::npos;
    })) << rig.lines.matching("").size();
    EXPECT_TRUE(rig.wait_for([&] {
        auto pending = store::spool_peek_pending(dir);
        return pending && pending->size() == 1 && pending->at(0).from_id == "alice";
    }));

    // "sessions" stamps the controller into the record, after its answer.
    auto controlled = [&] { return store::info_read(dir).value().controlled; };
    send(s, "sessions", Json::object());
    (void)next_of(s, "sessions-reply");
    EXPECT_TRUE(rig.wait_for(controlled));

    // The controller leaves; the next "sessions" finds nobody at the controls.
    send(s, "unsubscribe", Json{{"session_id", up.session_id}});
    send(s, "sessions", Json::object());
    (void)next_of(s, "sessions-reply");
    EXPECT_TRUE(rig.wait_for([&] { return !controlled(); }));
    EXPECT_FALSE(fs::exists(store::session_empowerments_path("seat-1").value()));
    EXPECT_EQ(policy::empower::empowerments_load("seat-1").subnets, std::vector<std::string>{});
}

TEST(EngineRoomControls, AMemberTakeEmpowersNothingAndAMissingPerchLeavesTheBriefingQueued) {
    Rig rig;
    rig.state->engine_room.set([&] {
        auto hooks = rig.state->engine_room.get();
        hooks.presenter_wait = 200ms;
        return hooks;
    }());
    auto s = rig.client();
    const auto up = rig.bring_up(s, rig.code_of(rig.member));
    ASSERT_EQ(up.outcome, "admitted") << up.detail;
    // The bring-up made the perch's skeleton, anchored in the home subnet.
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_PERCH_ANCHORED:engine-room: skeleton created, home=lab"), 1u);
    const auto skeleton = store::info_read(rig.er_dir()).value();
    EXPECT_EQ(skeleton.home_subnet, std::optional<std::string>("lab"));
    EXPECT_EQ(skeleton.state, "unbound");

    ASSERT_EQ(rig.subscribe(s, up.session_id, up.admit)["role"], "controller");
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_ADMIN_BRINGUP"), 0u);
    EXPECT_EQ(rig.lines.count("ENGINE_ROOM_BRIEFING_SWEPT"), 0u);
    // The perch never says it is idle: the briefing stays in the spool.
    EXPECT_TRUE(rig.wait_for([&] { return rig.lines.count("ENGINE_ROOM_BRIEFING_UNPRESENTED:engine-room: ") == 1; }));
    EXPECT_EQ(rig.lines.count("\u2014 the briefing stays queued"), 1u);
    auto pending = store::spool_peek_pending(rig.er_dir()).value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].from_id, "vyn-engine-room");
}

TEST(EndpointStamp, ASnapshotTakenBeforeTheMarksWereClearedIsRefused) {
    PrivateHome home;
    std::vector<std::string> lines;
    LineSink sink = [&](std::string_view l) { lines.emplace_back(l); };
    const auto dir = store::endpoint_dir("e1").value();
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("e1", "t", 1, "s", "online")).has_value());

    const auto before = endpoint_lock_for("e1")->generation.load();
    EXPECT_TRUE(endpoint_record_stamp("e1", std::string("bob"), true, 2, before, sink));
    auto info = store::info_read(dir).value();
    EXPECT_EQ(info.driven_by, std::optional<std::string>("bob"));
    EXPECT_TRUE(info.controlled);
    EXPECT_EQ(info.viewer_count, std::optional<std::uint32_t>(2));

    endpoint_marks_clear("e1");
    EXPECT_FALSE(endpoint_record_stamp("e1", std::string("bob"), true, 2, before, sink));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "STAMP_STALE_SKIP:e1: pre-reap sessions snapshot refused (stamp gen advanced)"});
    info = store::info_read(dir).value();
    EXPECT_FALSE(info.controlled);
    EXPECT_FALSE(info.driven_by);
    EXPECT_FALSE(endpoint_record_stamp("", std::nullopt, false, 0, 0, sink));
    EXPECT_FALSE(endpoint_record_stamp("no-record", std::nullopt, false, 0,
                                       endpoint_lock_for("no-record")->generation.load(), sink));
}

// A listing's snapshot saw the controller; the detach's, taken after it,
// was written first. The listing's stamp would write the window that left
// back into the record, and the next control attach would be refused.
TEST(EndpointStamp, AnOlderSnapshotIsNotWrittenAfterANewerOne) {
    PrivateHome home;
    LineSink sink = [](std::string_view) {};
    const auto dir = store::endpoint_dir("e2").value();
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("e2", "t", 1, "s", "online")).has_value());
    const auto gen = endpoint_lock_for("e2")->generation.load();
    ASSERT_TRUE(endpoint_record_stamp("e2", std::string("bob"), true, 0, gen, sink, 1));
    // Taken in this order: the listing's (bob controls), then the detach's.
    const std::uint64_t listing = 2, detach = 3;
    EXPECT_TRUE(endpoint_record_stamp("e2", std::nullopt, false, 0, gen, sink, detach));
    EXPECT_FALSE(endpoint_record_stamp("e2", std::string("bob"), true, 0, gen, sink, listing));
    auto info = store::info_read(dir).value();
    EXPECT_FALSE(info.driven_by);
    EXPECT_FALSE(info.controlled);
    // A later attach's snapshot is written.
    EXPECT_TRUE(endpoint_record_stamp("e2", std::string("carol"), true, 0, gen, sink, 4));
    EXPECT_EQ(store::info_read(dir).value().driven_by, std::optional<std::string>("carol"));
}

// An idle session is stamped with the same facts every poll: the record is
// read again whenever it changed since, and whenever the facts do.
TEST(EndpointStamp, TheRecordIsReadAgainOnceItOrTheFactsChanged) {
    PrivateHome home;
    LineSink sink = [](std::string_view) {};
    const auto dir = store::endpoint_dir("e2").value();
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("e2", "t", 1, "s", "online")).has_value());
    const auto gen = endpoint_lock_for("e2")->generation.load();
    struct Step {
        const char* label;
        std::function<void()> outside;  // a write by someone else before the stamp
        StampFacts facts;
    } steps[] = {
        {"first stamp", [] {}, {std::string("bob"), true, 2}},
        {"same facts", [] {}, {std::string("bob"), true, 2}},
        {"same facts again", [] {}, {std::string("bob"), true, 2}},
        {"record changed behind it",
         [&] {
             ASSERT_TRUE(store::info_set_driven_by(dir, std::string("carol")).has_value());
             ASSERT_TRUE(store::info_set_viewer_count(dir, 5).has_value());
         },
         {std::string("bob"), true, 2}},
        {"same facts after", [] {}, {std::string("bob"), true, 2}},
        {"one viewer more", [] {}, {std::string("bob"), true, 3}},
        {"released", [] {}, {std::nullopt, false, 0}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.outside();
        EXPECT_TRUE(endpoint_record_stamp("e2", step.facts.driven_by, step.facts.controlled, step.facts.viewers,
                                          gen, sink));
        auto info = store::info_read(dir).value();
        EXPECT_EQ(info.driven_by, step.facts.driven_by);
        EXPECT_EQ(info.controlled, step.facts.controlled);
        EXPECT_EQ(info.viewer_count.value_or(0), step.facts.viewers);
    }
}

TEST(EndpointStamp, StampChanges) {
    const std::optional<std::string> none;
    const std::optional<std::string> bob("bob");
    EXPECT_EQ(stamp_changes(none, false, 0, none, false, 0), (StampChanges{false, false}));
    EXPECT_EQ(stamp_changes(none, false, 0, bob, false, 0), (StampChanges{true, false}));
    EXPECT_EQ(stamp_changes(bob, true, 1, bob, false, 1), (StampChanges{true, false}));
    EXPECT_EQ(stamp_changes(bob, true, 1, bob, true, 3), (StampChanges{false, true}));
}

}  // namespace
}  // namespace vyn::broker::engine_room_test
