// The peer pump: its supervisor's restart delays, dial back-off, targets and
// address legs, and whole passes against a broker played by the test.
#include "vyn/net/pump/pump.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_events.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::net::pump {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A clock whose sleeps only move it on, and whose body runs move it as told.
struct ManualClock {
    PumpSteady::time_point at{std::chrono::hours(1)};
    std::vector<milliseconds> sleeps;
    std::function<void()> on_sleep;
    PumpClock clock() {
        return PumpClock{.now = [this] { return at; },
                         .wall_ms = [] { return std::uint64_t{1'000}; },
                         .sleep =
                             [this](milliseconds d) {
                                 sleeps.push_back(d);
                                 at += d;
                                 if (on_sleep) on_sleep();
                             }};
    }
};

std::vector<std::string> restart_lines(const Lines& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("PEER_PUMP_RESTART:")) out.push_back(line);
    return out;
}

TEST(PumpSupervisor, DoublesToFiveMinutesAndFallsBackAfterALongRun) {
    ManualClock manual;
    std::atomic<bool> stop{false};
    Lines lines;
    int runs = 0;
    PumpBody body = [&]() -> std::expected<void, std::string> {
        ++runs;
        if (runs == 8) manual.at += 60s;  // a long run
        if (runs == 9) throw std::runtime_error("boom");
        if (runs == 10) {
            stop = true;
            return {};
        }
        return std::unexpected("broker never answered");
    };
    pump_supervise(stop, 5s, body, manual.clock(), [&](std::string_view l) { lines.emplace_back(l); });
    const Lines want = {"PEER_PUMP_RESTART: supervised restart in 10s", "PEER_PUMP_RESTART: supervised restart in 20s",
                        "PEER_PUMP_RESTART: supervised restart in 40s", "PEER_PUMP_RESTART: supervised restart in 80s",
                        "PEER_PUMP_RESTART: supervised restart in 160s", "PEER_PUMP_RESTART: supervised restart in 300s",
                        "PEER_PUMP_RESTART: supervised restart in 300s", "PEER_PUMP_RESTART: supervised restart in 5s",
                        "PEER_PUMP_RESTART: supervised restart in 10s"};
    EXPECT_EQ(restart_lines(lines), want);
    EXPECT_EQ(lines.front(), "PEER_PUMP_FAIL: broker never answered");
    EXPECT_NE(std::ranges::find(lines, "PEER_PUMP_PANIC: boom"), lines.end());
    EXPECT_EQ(lines.back(), "PEER_PUMP_RESTART: supervised restart in 10s");  // the stopping run adds nothing
    for (auto d : manual.sleeps) EXPECT_LE(d, 200ms);

    // A return without the stop flag is restarted too; a stop during the sleep
    // ends it within one slice, with no further line.
    ManualClock quiet;
    std::atomic<bool> stop2{false};
    Lines lines2;
    quiet.on_sleep = [&] {
        if (quiet.sleeps.size() == 3) stop2 = true;
    };
    pump_supervise(stop2, 5s, [] { return std::expected<void, std::string>{}; }, quiet.clock(),
                   [&](std::string_view l) { lines2.emplace_back(l); });
    EXPECT_EQ(lines2, (Lines{"PEER_PUMP_EXIT: loop returned without stop — restarting",
                             "PEER_PUMP_RESTART: supervised restart in 10s"}));
    EXPECT_EQ(quiet.sleeps.size(), 3u);
}

TEST(PumpDial, BackOffDoublesToFiveMinutesAndGatesTheNextAttempt) {
    const PumpSteady::time_point t0{std::chrono::hours(1)};
    std::optional<DialState> state;
    std::vector<long> seconds;
    for (int i = 0; i < 8; ++i) {
        state = dial_backoff_next(state, t0);
        seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(state->backoff).count());
    }
    EXPECT_EQ(seconds, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300}));

    DialStates states{{"p", dial_backoff_next(std::nullopt, t0)}};
    EXPECT_TRUE(dial_allowed(states, "q", t0));
    EXPECT_FALSE(dial_allowed(states, "p", t0 + 4999ms));
    EXPECT_TRUE(dial_allowed(states, "p", t0 + 5s));
}

const std::string own(64, 'a');
const std::string peer_b(64, 'b');
const std::string peer_c(64, 'c');

nlohmann::ordered_json addr_of(const std::string& id, int port) {
    return {{"id", id}, {"addrs", {fmt::format("127.0.0.1:{}", port)}}};
}

store::RosterEntry row(std::string subnet, std::string key, std::optional<nlohmann::ordered_json> address) {
    store::RosterEntry entry;
    entry.pubkey_hex = std::move(key);
    entry.subnet = std::move(subnet);
    entry.label = "m";
    entry.machine_id = "mid";
    entry.address = std::move(address);
    entry.last_seen = "1";
    return entry;
}

store::SubnetRecord subnet_named(std::string name) {
    store::SubnetRecord record;
    record.name = std::move(name);
    record.seed_hex = std::string(64, '1');
    record.created = "1";
    return record;
}

TEST(PumpPeers, TargetsShareSubnetsInOrderWithoutOwnRowsOrDetachedSubnets) {
    PumpPass pass;
    pass.subnets.subnets = {subnet_named("lab"), subnet_named("home"), subnet_named("gone")};
    pass.attachment = store::attachment_store_from_list({"gone"});
    pass.roster.members = {row("home", peer_b, std::nullopt), row("lab", own, std::nullopt),
                           row("lab", peer_b, std::nullopt), row("gone", peer_c, std::nullopt),
                           row("lab", peer_c, std::nullopt)};
    auto targets = pump_targets(pass, own);
    EXPECT_EQ(targets, (std::map<std::string, std::vector<std::string>>{{peer_b, {"lab", "home"}},
                                                                         {peer_c, {"lab"}}}));
}

TEST(PumpPeers, AddressLegsFromCacheRosterAndDiscovery) {
    vyn::test_support::TempDir dir;
    const store::Path cache = dir.path / "peer-addrs.json";
    store::RosterStore roster;
    roster.members = {row("lab", peer_b, addr_of(peer_c, 1)),  // names another node: never used for b
                      row("lab", peer_b, addr_of(peer_b, 2))};
    FailedAddrMap failed;
    const auto t0 = FailedAddrClock::now();
    DiscoveryResolver none = [](std::string_view) { return std::optional<nlohmann::ordered_json>(); };
    DiscoveryResolver bare = [](std::string_view p) {
        return std::optional<nlohmann::ordered_json>(nlohmann::ordered_json{{"id", std::string(p)}});
    };

    auto got = resolve_peer_addr(none, peer_b, cache, roster, failed, t0);
    EXPECT_EQ(got.leg, DialLeg::Roster);
    EXPECT_EQ(got.addr, addr_of(peer_b, 2));

    // A roster address that failed 599 s ago is skipped; at 600 s it is used again.
    failed_addr_record(failed, peer_b, addr_of(peer_b, 2), t0);
    got = resolve_peer_addr(bare, peer_b, cache, roster, failed, t0 + 599s);
    EXPECT_EQ(dial_leg_word(got.leg), "failed-addr-skip-then-discovery");
    EXPECT_EQ(got.addr, (nlohmann::ordered_json{{"id", peer_b}}));
    EXPECT_EQ(resolve_peer_addr(none, peer_b, cache, roster, failed, t0 + 599s).leg,
              DialLeg::FailedAddrSkipThenUnresolved);
    EXPECT_EQ(resolve_peer_addr(none, peer_b, cache, roster, failed, t0 + 600s).leg, DialLeg::Roster);

    EXPECT_EQ(resolve_peer_addr(bare, peer_c, cache, roster, failed, t0).leg, DialLeg::Discovery);
    EXPECT_EQ(resolve_peer_addr(none, peer_c, cache, roster, failed, t0).leg, DialLeg::Unresolved);

    // The cache comes first, unless the peer is suspect there.
    ASSERT_TRUE(store::peer_addr_record_at(cache, peer_b, addr_of(peer_b, 9)));
    got = resolve_peer_addr(none, peer_b, cache, roster, failed, t0);
    EXPECT_EQ(got.leg, DialLeg::Cache);
    EXPECT_EQ(got.addr, addr_of(peer_b, 9));
    ASSERT_TRUE(store::peer_addr_mark_suspect_at(cache, peer_b));
    EXPECT_EQ(resolve_peer_addr(none, peer_b, cache, roster, failed, t0 + 600s).leg, DialLeg::Roster);

    EXPECT_EQ(addr_text(std::nullopt), "none");
    EXPECT_EQ(addr_text(nlohmann::ordered_json{{"id", "x"}}), R"({"id":"x"})");
}

TEST(PumpSteps, DueAtStartByPeriodOrTrigger) {
    const PumpSteady::time_point t0{std::chrono::hours(1)};
    EXPECT_TRUE(pump_step_is_due(std::nullopt, false, t0, 30s));
    EXPECT_FALSE(pump_step_is_due(t0, false, t0 + 29s, 30s));
    EXPECT_TRUE(pump_step_is_due(t0, false, t0 + 30s, 30s));
    EXPECT_TRUE(pump_step_is_due(t0, true, t0, 30s));
    EXPECT_FALSE(pump_step_is_due(t0 + 5s, false, t0, 30s));  // a clock behind the last run counts as no time

    vyn::test_support::TempDir dir;
    const auto paths = pump_paths_in(dir.path);
    auto steps = pump_steps_default(paths, PumpPeriods{});
    ASSERT_EQ(steps.size(), 5u);
    std::vector<std::string> names;
    for (const auto& s : steps) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"registry", "notif", "seal", "sync", "update"}));
    EXPECT_EQ(steps[2].period(), 15s);  // seal runs on the notif period
    std::filesystem::create_directories(paths.advertise_now.parent_path());
    std::ofstream(paths.advertise_now).put('\n');
    EXPECT_TRUE(steps[0].trigger_pending());
    EXPECT_FALSE(std::filesystem::exists(paths.advertise_now));
    EXPECT_FALSE(steps[0].trigger_pending());
    EXPECT_FALSE(steps[1].trigger_pending());
}

// ---- Whole passes against a broker the test plays -----------------------------------

// Accepts the pump's request and event clients, answers the request client's
// words, and pushes presence events to the event client.
class PumpBroker {
  public:
    explicit PumpBroker(std::string name) : name_(std::move(name)) {
        auto listener = ::vyn::wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] { serve(); });
    }
    ~PumpBroker() {
        done_ = true;
        listener_->shutdown();
        {
            std::lock_guard lock(mu_);
            if (requests_) requests_->shutdown();  // wakes the blocked read
        }
        thread_.join();
    }
    const std::string& name() const { return name_; }

    // What a dial submission for this peer brings: "connected" (conn id), or nothing.
    std::function<std::optional<::vyn::wire::NetPresenceEvent>(const std::string& peer)> on_submit;

    void push(::vyn::wire::NetPresenceEvent event) {
        std::lock_guard lock(mu_);
        event.seq = next_seq_++;
        if (events_) (void)::vyn::wire::write_frame(*events_, ::vyn::wire::net_presence_event(event));
    }
    std::vector<std::string> fresh() {
        std::lock_guard lock(mu_);
        return fresh_;
    }
    std::vector<std::string> submitted() {
        std::lock_guard lock(mu_);
        return submitted_;
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    std::vector<std::string> retired() {
        std::lock_guard lock(mu_);
        return retired_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

  private:
    void serve() {
        auto take = [&]() -> std::optional<::vyn::wire::Stream> {
            auto stream = listener_->accept();
            if (!stream) return std::nullopt;
            if (!::vyn::wire::recv_hello(*stream, ::vyn::wire::Role::Brain)) return std::nullopt;
            return std::move(*stream);
        };
        auto taken = take();
        auto events = take();
        if (!taken || !events) return;
        const ::vyn::wire::Stream* requests = nullptr;
        {
            std::lock_guard lock(mu_);
            requests_.emplace(std::move(*taken));
            requests = &*requests_;
            events_.emplace(std::move(*events));
        }
        std::uint64_t next_stream = 100;
        while (!done_) {
            // No deadline: one that ran out mid-frame would lose the framing.
            auto frame = ::vyn::wire::read_frame(*requests);
            if (!frame) {
                return;
            }
            const auto& payload = frame->payload;
            if (frame->kind == "net-dial-submit") {
                const std::string peer = payload.at("addr").at("id").get<std::string>();
                {
                    std::lock_guard lock(mu_);
                    submitted_.push_back(peer);
                    if (!payload.value("reuse", false)) fresh_.push_back(peer);
                }
                (void)::vyn::wire::write_frame(*requests, ::vyn::wire::envelope_new("net-dial-submitted", ::vyn::wire::Json::object()));
                if (on_submit)
                    if (auto event = on_submit(peer)) push(*event);
            } else if (frame->kind == "net-stream-open") {
                {
                    std::lock_guard lock(mu_);
                    opened_.push_back(payload.dump());
                }
                (void)::vyn::wire::write_frame(*requests, ::vyn::wire::envelope_new("net-stream-opened",
                                                                      {{"stream_id", next_stream++},
                                                                       {"conn_id", payload.value("conn_id", 0)}}));
            } else if (frame->kind == "net-stream-send") {
                std::lock_guard lock(mu_);
                sent_.push_back(payload.dump());
            } else if (frame->kind == "net-stream-retire") {
                {
                    std::lock_guard lock(mu_);
                    retired_.push_back(payload.dump());
                }
                (void)::vyn::wire::write_frame(*requests,
                                        ::vyn::wire::envelope_new("net-stream-retired",
                                                           {{"stream_id", payload.value("stream_id", 0)},
                                                            {"removed", true}}));
            } else if (frame->kind == "net-status") {
                (void)::vyn::wire::write_frame(*requests, ::vyn::wire::envelope_new("net-status-reply", {{"enabled", false}}));
            }
        }
    }

    std::string name_;
    std::optional<::vyn::wire::Listener> listener_;
    std::optional<::vyn::wire::Stream> requests_;
    std::optional<::vyn::wire::Stream> events_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::uint64_t next_seq_ = 1;
    std::vector<std::string> submitted_;
    std::vector<std::string> fresh_;  // submitted without joining what is out or live
    std::vector<std::string> sent_;
    std::vector<std::string> retired_;
    std::vector<std::string> opened_;
};

struct Ran {
    std::string step, subnet, peer;
    std::uint64_t conn = 0;
    bool operator==(const Ran&) const = default;
};

class PumpPasses : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = pump_paths_in(home.path);
        std::filesystem::create_directories(paths.subnet_json.parent_path());
    }
    void write_home(std::vector<store::SubnetRecord> subnets, std::vector<store::RosterEntry> members) {
        store::SubnetStore s;
        s.subnets = std::move(subnets);
        ASSERT_TRUE(store::subnet_store_write(s, paths.subnet_json));
        store::RosterStore r;
        r.members = std::move(members);
        ASSERT_TRUE(store::roster_store_save_at(r, paths.roster_json()));
    }
    PumpRunArgs args(const std::string& socket) {
        PumpRunArgs a;
        a.broker_socket = socket;
        a.node.node_id = own;
        a.paths = paths;
        a.periods.registry = 50ms;
        a.periods.notif = 1h;
        a.periods.sync = 1h;
        a.periods.update = 1h;
        a.discovery = [](std::string_view) { return std::optional<nlohmann::ordered_json>(); };
        a.clock = pump_system_clock();
        a.log = [this](std::string_view l) {
            std::lock_guard lock(mu);
            lines.emplace_back(l);
        };
        a.build_steps = [this](const PumpPaths& p, const PumpPeriods& periods) {
            auto steps = pump_steps_default(p, periods);
            for (auto& step : steps) {
                step.begin_pass = [this, name = step.name](const PumpPass&) {
                    std::lock_guard lock(mu);
                    passes.push_back(name);
                };
                step.run = [this, name = step.name](PumpLink& link, std::string_view subnet, std::string_view peer,
                                                    const PumpPass&) -> std::expected<void, PumpError> {
                    std::lock_guard lock(mu);
                    ran.push_back(Ran{name, std::string(subnet), std::string(peer), link.conn_id()});
                    return {};
                };
            }
            return steps;
        };
        return a;
    }
    // Runs the pump until `done` holds (or 20 s), then stops it.
    void run_until(const PumpRunArgs& a, const std::function<bool()>& done) {
        std::atomic<bool> stop{false};
        std::expected<void, std::string> ended;
        std::thread pump([&] { ended = pump_run(a, stop); });
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(mu);
                if (done()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        sys::stop_raise(stop);
        pump.join();
        EXPECT_TRUE(ended) << ended.error();
    }
    // Arguments of a pump that, once its first pass is done, has nothing due
    // for an hour and no look of its own: only an event can wake it.
    PumpRunArgs idle_args(const std::string& socket) {
        auto a = args(socket);
        a.periods.registry = 1h;
        a.idle_wake = 1h;
        a.heartbeat_every = 1h;
        return a;
    }
    // Waits, up to 20 s, for `done`; true when it came.
    bool wait_for(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(mu);
                if (done()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    struct Running {
        std::atomic<bool> stop{false};
        std::atomic<bool> returned{false};
        std::expected<void, std::string> ended;
        std::thread thread;
    };
    void start(Running& r, const PumpRunArgs& a) {
        r.thread = std::thread([&r, &a] {
            r.ended = pump_run(a, r.stop);
            r.returned = true;
        });
    }
    // Raises the stop; true when the pump returned within 20 s. Should it
    // not, a trigger file wakes it, so that the test still ends.
    bool stop_pump(Running& r) {
        sys::stop_raise(r.stop);
        const bool in_time = wait_for([&] { return r.returned.load(); });
        if (!in_time) std::ofstream(paths.advertise_now).put('\n');
        r.thread.join();
        EXPECT_TRUE(r.ended) << r.ended.error();
        return in_time;
    }
    std::size_t passes_of(const std::string& step) {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::ranges::count(passes, step));
    }

    vyn::testing::TempRuntime runtime;
    vyn::test_support::TempDir home;
    PumpPaths paths;
    std::mutex mu;
    Lines lines;
    std::vector<std::string> passes;
    std::vector<Ran> ran;
};

TEST_F(PumpPasses, APeerOfTwoSubnetsIsDialledOnceThenServedForBothInSubnetOrder) {
    write_home({subnet_named("lab"), subnet_named("home")},
               {row("home", peer_b, addr_of(peer_b, 7)), row("lab", peer_b, addr_of(peer_b, 7)),
                row("lab", own, addr_of(own, 1))});
    PumpBroker broker("vyn-daemon-broker-pump-test.sock");
    broker.on_submit = [](const std::string& peer) {
        return std::optional(::vyn::wire::presence_connected(42, peer, addr_of(peer, 7)));
    };
    auto a = args(broker.name());
    run_until(a, [&] { return ran.size() >= 4; });

    EXPECT_EQ(broker.submitted(), (std::vector<std::string>{peer_b}));
    // The pump's own dial joins: a connection made as the daemon started,
    // before the pump listened, is told again rather than dialled twice.
    EXPECT_TRUE(broker.fresh().empty());
    // At start every step is due: all five ran for lab, then for home, on the new connection.
    ASSERT_GE(ran.size(), 4u);
    EXPECT_EQ(ran[0], (Ran{"registry", "lab", peer_b, 42}));
    EXPECT_EQ(ran[1], (Ran{"notif", "lab", peer_b, 42}));
    const auto home_at = std::ranges::find_if(ran, [](const Ran& r) { return r.subnet == "home"; });
    ASSERT_NE(home_at, ran.end());
    EXPECT_EQ(home_at - ran.begin(), 5);
    EXPECT_NE(std::ranges::find_if(lines,
                                   [&](const std::string& l) {
                                       // The start-up repair copied the roster's address into the cache.
                                       return l.starts_with("PUMP_DIAL_SUBMIT:" + peer_b + ":leg=cache addr=");
                                   }),
              lines.end());
    // The connection was remembered for the peer, and the health file written.
    EXPECT_EQ(store::peer_addrs_lookup(store::peer_addr_store_read(paths.peer_addrs_json), peer_b), addr_of(peer_b, 7));
    const auto health = store::pump_health_read(paths.health());
    EXPECT_EQ(health.targets, (std::set<std::string>{peer_b}));
    EXPECT_EQ(health.live_peers, 1u);
    EXPECT_TRUE(std::filesystem::exists(paths.heartbeat));
}

// A record a step sends leaves the broker's table with its retire: a row kept
// there would keep the peer's side of the stream open, and the peer lets only
// so many be open at once.
TEST_F(PumpPasses, ARecordAStepSendsIsFinishedAndRetiredForGood) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7)), row("lab", own, addr_of(own, 1))});
    PumpBroker broker("vyn-daemon-broker-pump-test.sock");
    broker.on_submit = [](const std::string& peer) {
        return std::optional(::vyn::wire::presence_connected(42, peer, addr_of(peer, 7)));
    };
    auto a = args(broker.name());
    const auto built = a.build_steps;
    std::atomic<int> records{0};
    a.build_steps = [&](const PumpPaths& p, const PumpPeriods& periods) {
        auto steps = built(p, periods);
        steps[0].run = [&](PumpLink& link, std::string_view, std::string_view, const PumpPass&)
            -> std::expected<void, PumpError> {
            auto sent = link.send_record("record\n");
            ++records;
            return sent;
        };
        return steps;
    };
    run_until(a, [&] { return records >= 1; });
    // Bound to the pump's connection: a record whose send timed out ends with it.
    ASSERT_GE(broker.opened().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(broker.opened()[0]).value("lifetime", ""), "connection-bound");
    ASSERT_GE(broker.sent().size(), 1u);
    const auto send = nlohmann::json::parse(broker.sent()[0]);
    EXPECT_EQ(send.value("stream_id", 0), 100);
    EXPECT_TRUE(send.value("finish", false));
    ASSERT_GE(broker.retired().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(broker.retired()[0]), (nlohmann::json{{"stream_id", 100}, {"terminal", true}}));
}

TEST_F(PumpPasses, ADisconnectForgetsEveryPeerOnThatConnectionAndAFailedDialBacksOff) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7)), row("lab", peer_c, addr_of(peer_c, 8))});
    PumpBroker broker("vyn-daemon-broker-pump-test2.sock");
    broker.on_submit = [](const std::string& peer) -> std::optional<::vyn::wire::NetPresenceEvent> {
        if (peer == peer_c) return ::vyn::wire::presence_dial_failed(peer, "quic", "timed out", addr_of(peer, 8));
        return ::vyn::wire::presence_connected(42, peer, addr_of(peer, 7));
    };
    auto a = args(broker.name());
    std::size_t seen = 0;
    run_until(a, [&] {
        // Once b is served, drop its connection under another peer's name: b is dialled again.
        if (seen == 0 && !ran.empty()) {
            seen = 1;
            broker.push(::vyn::wire::presence_disconnected(42, peer_c));
        }
        return std::ranges::count(broker.submitted(), peer_b) >= 2;
    });
    EXPECT_GE(std::ranges::count(broker.submitted(), peer_b), 2);
    // c failed once and backs off 5 s: not dialled again in this short run.
    EXPECT_EQ(std::ranges::count(broker.submitted(), peer_c), 1);
    EXPECT_NE(std::ranges::find_if(lines,
                                   [&](const std::string& l) {
                                       return l.starts_with("PUMP_PEER_FAIL:" + peer_c +
                                                            ":stage=quic: timed out leg=cache addr=");
                                   }),
              lines.end());
    EXPECT_EQ(store::pump_health_read(paths.health()).failing, (std::map<std::string, std::string>{{peer_c, "quic"}}));
}

// The health file holds as offline only a peer the registry names with every
// row offline; a connected peer with no endpoint rows is not among them.
TEST_F(PumpPasses, OnlyPeersTheRegistryHoldsOfflineAreNodeOffline) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7)), row("lab", peer_c, addr_of(peer_c, 8))});
    PumpBroker broker("vyn-daemon-broker-pump-test4.sock");
    broker.on_submit = [](const std::string& peer) {
        return std::optional(::vyn::wire::presence_connected(peer == peer_b ? 42 : 43, peer, addr_of(peer, 7)));
    };
    auto a = args(broker.name());
    a.node.node_liveness = [] { return registry::NodeLiveness{{peer_b, false}}; };
    run_until(a, [&] { return ran.size() >= 2 && std::ranges::count(passes, "registry") >= 2; });
    const auto health = store::pump_health_read(paths.health());
    EXPECT_EQ(health.node_offline, (std::set<std::string>{peer_b}));
    EXPECT_EQ(health.live_peers, 2u);
}

TEST_F(PumpPasses, APassWithNothingToDialDoesNotWaitForTheDeadline) {
    write_home({}, {});
    PumpBroker broker("vyn-daemon-broker-pump-test3.sock");
    auto a = args(broker.name());
    const auto start = std::chrono::steady_clock::now();
    run_until(a, [&] { return std::ranges::count(passes, "registry") >= 3; });
    // Three passes well inside one 12 s outcome deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GE(std::ranges::count(passes, "registry"), 3);
    EXPECT_EQ(std::ranges::count(passes, "update"), 1);  // due once, at start
}

// A trigger file written while the pump sleeps an hour wakes it at once for
// the pass of that trigger's step alone, and is consumed by it.
TEST_F(PumpPasses, ATriggerFileWrittenDuringALongSleepStartsItsStepsPassAtOnce) {
    write_home({}, {});
    struct Case {
        store::Path PumpPaths::* file;
        std::string step;
    };
    const Case cases[] = {{&PumpPaths::advertise_now, "registry"}, {&PumpPaths::sync_pull_now, "sync"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        {
            std::lock_guard lock(mu);
            passes.clear();
        }
        PumpBroker broker("vyn-daemon-broker-pump-trigger-" + c.step + ".sock");
        auto a = idle_args(broker.name());
        Running r;
        start(r, a);
        EXPECT_TRUE(wait_for([&] { return std::ranges::count(passes, "update") == 1; }));
        // Let it fall asleep; a trigger written before that is only seen sooner.
        std::this_thread::sleep_for(300ms);
        std::ofstream(paths.*c.file).put('\n');
        const bool woke = wait_for([&] { return std::ranges::count(passes, c.step) == 2; });
        EXPECT_TRUE(stop_pump(r));
        EXPECT_TRUE(woke);
        EXPECT_EQ(passes_of("update"), 1u);  // nothing else fell due
        EXPECT_FALSE(std::filesystem::exists(paths.*c.file));
    }
}

// The raised stop ends an hour's sleep at once.
TEST_F(PumpPasses, ARaisedStopEndsALongSleepAtOnce) {
    write_home({}, {});
    PumpBroker broker("vyn-daemon-broker-pump-stop.sock");
    auto a = idle_args(broker.name());
    Running r;
    start(r, a);
    EXPECT_TRUE(wait_for([&] { return std::ranges::count(passes, "update") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stop_pump(r));
}

// Beats after the first are written over the previous one: the identity
// directory, which the trigger watches and the activity watcher wait on, sees
// no new entry, so none of them wakes for a file it does not read.
TEST_F(PumpPasses, HeartbeatsAfterTheFirstMakeNoEntryInTheIdentityDirectory) {
    write_home({}, {});
    PumpBroker broker("vyn-daemon-broker-pump-beat.sock");
    auto a = idle_args(broker.name());
    a.heartbeat_every = 20ms;
    const auto beat = [&] { return sys::read_file(paths.heartbeat).value_or(""); };
    Running r;
    start(r, a);
    ASSERT_TRUE(wait_for([&] { return std::ranges::count(passes, "update") == 1 && !beat().empty(); }));
    // Past the first pass and its health file: from here on only beats come.
    std::this_thread::sleep_for(50ms);
    auto watch = sys::NameWatch::open_arrivals(paths.heartbeat.parent_path());
    ASSERT_TRUE(watch);
    std::set<std::string> seen{beat()};
    EXPECT_TRUE(wait_for([&] {
        seen.insert(beat());
        return seen.size() >= 4;
    })) << "the heartbeat stopped moving";
    EXPECT_TRUE(stop_pump(r));
    for (const auto& value : seen) EXPECT_EQ(value.size(), 13u) << value;
    auto change = watch->wait_for({}, 1ms);
    ASSERT_TRUE(change);
    EXPECT_EQ(*change, sys::NameWatch::Change::TimedOut) << "a beat made an entry in the identity directory";
}

// A step whose trigger has no file to wait on is still asked every idle wake,
// however long the sleep until the next period.
TEST_F(PumpPasses, ATriggerWithoutAFileIsStillLookedForEveryIdleWake) {
    write_home({}, {});
    PumpBroker broker("vyn-daemon-broker-pump-look.sock");
    auto a = idle_args(broker.name());
    a.idle_wake = 200ms;
    std::atomic<bool> pulled{false};
    a.build_steps = [this, inner = a.build_steps, &pulled](const PumpPaths& p, const PumpPeriods& periods) {
        auto steps = inner(p, periods);
        PumpStep probe;
        probe.name = "probe";
        probe.period = [] { return milliseconds{3'600'000}; };
        probe.trigger_pending = [&pulled] { return pulled.exchange(false); };
        probe.begin_pass = [this](const PumpPass&) {
            std::lock_guard lock(mu);
            passes.push_back("probe");
        };
        probe.run = [](PumpLink&, std::string_view, std::string_view, const PumpPass&)
            -> std::expected<void, PumpError> { return {}; };
        steps.push_back(std::move(probe));
        return steps;
    };
    Running r;
    start(r, a);
    EXPECT_TRUE(wait_for([&] { return std::ranges::count(passes, "probe") == 1; }));
    std::this_thread::sleep_for(300ms);
    pulled = true;
    const bool seen = wait_for([&] { return std::ranges::count(passes, "probe") == 2; });
    EXPECT_TRUE(stop_pump(r));
    EXPECT_TRUE(seen);
    EXPECT_EQ(passes_of("registry"), 1u);
}

// A triggered step its pass could not run on a peer (the dial told nothing
// within the outcome wait, or failed and backs off) stays owed to that peer:
// it runs once at the next pass that reaches the peer, though its period is an
// hour away, and the wait is said once.
TEST_F(PumpPasses, ATriggeredStepThatMissedAPeerRunsAtTheNextPassThatReachesIt) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7))});
    struct Case {
        std::string why;
        std::optional<::vyn::wire::NetPresenceEvent> first;
    };
    const Case cases[] = {
        {"silent", std::nullopt},
        {"failed", ::vyn::wire::presence_dial_failed(peer_b, "quic", "timed out", addr_of(peer_b, 7))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            std::lock_guard lock(mu);
            ran.clear();
            lines.clear();
        }
        PumpBroker broker("vyn-daemon-broker-pump-owed-" + c.why + ".sock");
        std::atomic<int> dials{0};
        broker.on_submit = [&](const std::string& peer) -> std::optional<::vyn::wire::NetPresenceEvent> {
            if (dials++ == 0) return c.first;
            return ::vyn::wire::presence_connected(42, peer, addr_of(peer, 7));
        };
        auto a = args(broker.name());
        a.outcome_wait = 300ms;
        std::ofstream(paths.sync_pull_now).put('\n');
        const auto syncs = [&] { return std::ranges::count(ran, Ran{"sync", "lab", peer_b, 42}); };
        // Run on a while past the first sync, where a second would show.
        std::optional<std::chrono::steady_clock::time_point> synced;
        run_until(a, [&] {
            if (syncs() > 0 && !synced) synced = std::chrono::steady_clock::now();
            return synced && std::chrono::steady_clock::now() - *synced > 300ms;
        });
        std::lock_guard lock(mu);
        EXPECT_EQ(syncs(), 1);
        EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
                      return l.starts_with("PUMP_STEP_OWED:" + peer_b + ":sync: ");
                  }),
                  1);
    }
}

// A trigger owed to a peer that never answers costs the passes after its own
// nothing for it: the step does not begin them, and the wait is said once.
TEST_F(PumpPasses, AStepOwedToAPeerThatStaysAwayBeginsNoLaterPass) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7))});
    PumpBroker broker("vyn-daemon-broker-pump-owed-away.sock");
    auto a = args(broker.name());
    a.outcome_wait = 100ms;
    std::ofstream(paths.sync_pull_now).put('\n');
    run_until(a, [&] { return std::ranges::count(passes, "registry") >= 5; });
    EXPECT_EQ(passes_of("sync"), 1u);
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("PUMP_STEP_OWED:"); }), 1);
}

// A machine joins while the pass waits on a dial to a member that is away:
// the pass the join asks for reaches the newcomer at once, not when that dial
// runs out, and the dial still out is waited for rather than made again.
TEST_F(PumpPasses, ANewcomerIsServedWhileADialToAnAbsentPeerIsStillOut) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7))});
    PumpBroker broker("vyn-daemon-broker-pump-newcomer.sock");
    auto a = args(broker.name());
    a.periods.registry = 1h;
    a.outcome_wait = 4s;  // a dial to b never ends in this test
    Running r;
    start(r, a);
    const auto dialled_b = [&] { return std::ranges::count(broker.submitted(), peer_b); };
    ASSERT_TRUE(wait_for([&] { return dialled_b() == 1; }));
    // c joins: its entry lands in the roster, the seed proof asks for a
    // registry pass, and its connection is told.
    const auto joined = std::chrono::steady_clock::now();
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7)), row("lab", peer_c, addr_of(peer_c, 8))});
    std::ofstream(paths.advertise_now).put('\n');
    broker.push(::vyn::wire::presence_connected(43, peer_c, addr_of(peer_c, 8)));
    const bool served = wait_for([&] { return std::ranges::count(ran, Ran{"registry", "lab", peer_c, 43}) == 1; });
    const auto took = std::chrono::steady_clock::now() - joined;
    const auto b_dials = dialled_b();
    EXPECT_TRUE(stop_pump(r));
    EXPECT_TRUE(served);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(b_dials, 1);  // told before its wait ran out, so not dialled again
}

// The same with the newcomer not yet connected: the join that brought its
// roster entry asks for a registry pass, and that pass dials it at once.
TEST_F(PumpPasses, ATriggerDuringTheWaitOnAnAbsentPeerStartsItsPassAtOnce) {
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7))});
    PumpBroker broker("vyn-daemon-broker-pump-trigger-wait.sock");
    broker.on_submit = [](const std::string& peer) -> std::optional<::vyn::wire::NetPresenceEvent> {
        if (peer == peer_c) return ::vyn::wire::presence_connected(43, peer, addr_of(peer, 8));
        return std::nullopt;
    };
    auto a = args(broker.name());
    a.periods.registry = 1h;
    a.outcome_wait = 4s;
    Running r;
    start(r, a);
    const auto dialled_b = [&] { return std::ranges::count(broker.submitted(), peer_b); };
    ASSERT_TRUE(wait_for([&] { return dialled_b() == 1; }));
    const auto joined = std::chrono::steady_clock::now();
    write_home({subnet_named("lab")}, {row("lab", peer_b, addr_of(peer_b, 7)), row("lab", peer_c, addr_of(peer_c, 8))});
    std::ofstream(paths.advertise_now).put('\n');
    const bool served = wait_for([&] { return std::ranges::count(ran, Ran{"registry", "lab", peer_c, 43}) == 1; });
    const auto took = std::chrono::steady_clock::now() - joined;
    const auto b_dials = dialled_b();
    EXPECT_TRUE(stop_pump(r));
    EXPECT_TRUE(served);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(b_dials, 1);
}

TEST(PumpRun, ABrokerThatNeverAnswersFailsTheRunWithTheLastConnectError) {
    vyn::testing::TempRuntime runtime;
    PumpRunArgs a;
    a.broker_socket = "vyn-daemon-broker-nobody.sock";
    a.clock = pump_system_clock();
    a.clock.sleep = [](milliseconds) {};
    a.log = [](std::string_view) {};
    a.connect_attempts = 3;
    std::atomic<bool> stop{false};
    auto ended = pump_run(a, stop);
    ASSERT_FALSE(ended);
    EXPECT_FALSE(ended.error().empty());
}

}  // namespace
}  // namespace vyn::net::pump
