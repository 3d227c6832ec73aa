// The dispatch loop against a real broker whose network host is a script of
// inbound streams: a message stream handed to a stand-in receiver is answered
// once and retired; a stream the host already dropped is retired without a
// failure line; a busy subscription trips the breaker, whose window doubles;
// the transient test valve fails one stream once, and its retry serves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/broker_hosts.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_events.hpp"

namespace vyn::daemon::dispatch_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace bd = vyn::brain::dispatch;

constexpr std::string_view broker_name = "vyn-daemon-broker-00000000000000d1.sock";
const std::string peer(64, 'e');

// Inbound streams as a script: each holds its chunks, all arrived and
// finished; the calls the broker makes on them are kept.
class ScriptedNet : public broker::NetHost {
  public:
    struct Script {
        std::vector<std::string> chunks;
        bool dropped = false;  // listed, but the host no longer holds it
        bool busy = false;     // every subscription is refused as busy
        bool retired = false;
        bool listed_opener = false;  // the listing carries the first line
    };

    void add(std::uint64_t id, Script script) {
        std::lock_guard lock(mu_);
        streams_[id] = std::move(script);
    }
    void drop(std::uint64_t id) {
        std::lock_guard lock(mu_);
        streams_.erase(id);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::size_t count_of(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        return static_cast<std::size_t>(
            std::ranges::count_if(calls_, [&](const std::string& c) { return c.starts_with(prefix); }));
    }

    wire::NetStatusReply status() const override { return {true, std::string(64, 'd'), nullptr, 0, 0, 0, {}, {}, {}, {}, {}}; }
    void stream_release(std::uint64_t, std::uint64_t) override {}
    std::expected<void, std::string> stream_send(std::uint64_t id, std::string_view bytes, bool fin) override {
        log(fmt::format("send {} {} fin={}", id, bytes, fin));
        return {};
    }
    bool stream_retire(std::uint64_t id, bool terminal) override {
        std::lock_guard lock(mu_);
        calls_.push_back(fmt::format("retire {} terminal={}", id, terminal));
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.retired) return false;
        it->second.retired = true;
        return true;
    }
    void presence_release(std::uint64_t) override {}
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }

    // How many listings have been taken: a listing counted after a change was
    // taken after it.
    std::size_t listings() const {
        std::lock_guard lock(mu_);
        return listings_;
    }
    std::vector<wire::NetStreamInfo> streams_list() const override {
        std::lock_guard lock(mu_);
        ++listings_;
        std::vector<wire::NetStreamInfo> out;
        for (const auto& [id, s] : streams_) {
            if (s.retired) continue;
            wire::NetStreamInfo info;
            info.stream_id = id;
            info.conn_id = 7;
            info.remote_id_hex = peer;
            info.next_seq = s.chunks.size();
            info.finished = true;
            if (s.listed_opener) {
                const auto& first = s.chunks.front();
                info.opener_b64 = proto::b64_encode(first.substr(0, first.find('\n')));
            }
            out.push_back(info);
        }
        return out;
    }
    broker::NetOpener stream_opener(std::uint64_t id) const override {
        std::lock_guard lock(mu_);
        calls_.push_back(fmt::format("opener {}", id));
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.dropped || it->second.retired) return {};
        std::string all;
        for (const auto& c : it->second.chunks)
            all += c;
        const auto lf = all.find('\n');
        if (lf == std::string::npos) return {broker::NetOpener::State::NotYet, {}};
        return {broker::NetOpener::State::Ready, all.substr(0, lf)};
    }
    std::expected<void, std::string> stream_subscribe(std::uint64_t id, std::shared_ptr<broker::BrokerConn> conn,
                                                      std::uint64_t from_seq) override {
        std::vector<std::string> chunks;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(fmt::format("subscribe {}", id));
            subscribers_.push_back(conn->id());
            auto it = streams_.find(id);
            if (it == streams_.end() || it->second.dropped) return std::unexpected(fmt::format("no such stream {}", id));
            if (it->second.busy)
                return std::unexpected(std::string("stream subscriber busy: prior subscriber still draining"));
            chunks = it->second.chunks;
        }
        std::thread([conn, id, from_seq, chunks] {
            for (std::uint64_t seq = from_seq; seq < chunks.size(); ++seq)
                (void)conn->checkout(wire::net_stream_data_event(id, seq, chunks[seq]));
            (void)conn->checkout(wire::net_stream_eof_event(id, chunks.size()));
        }).detach();
        return {};
    }
    bool stream_unsubscribe(std::uint64_t id, std::shared_ptr<broker::BrokerConn>) override {
        log(fmt::format("unsubscribe {}", id));
        return true;
    }

    // The broker connection of each subscription, in order.
    std::vector<std::uint64_t> subscribers() const {
        std::lock_guard lock(mu_);
        return subscribers_;
    }

  private:
    void log(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::uint64_t> subscribers_;
    mutable std::mutex mu_;
    mutable std::size_t listings_ = 0;
    std::map<std::uint64_t, Script> streams_;
    mutable std::vector<std::string> calls_;
};

class DispatchLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        auto bound = broker::broker_bind(broker_name, dir.path / "daemon-effects.log", nullptr,
                                         broker::BrokerBindOptions{[](std::string_view) {}, nullptr});
        ASSERT_TRUE(bound) << bound.error();
        state = *bound;
        broker::broker_attach_net_host(*state, net);
        accept = std::async(std::launch::async, [this] { return broker::broker_accept_loop(*state); });

        auto handlers = std::make_shared<bd::DispatchHandlers>();
        // Workers are detached and may outlive the test: what they write to
        // is kept alive by their own copies of the sink.
        handlers->wan_receive = [sink = sink](const net::wire::WanMessage& m, std::string_view from,
                                              const std::filesystem::path&, const bd::DispatchHandlers::WanAnswer&) {
            std::lock_guard lock(sink->mu);
            sink->received.push_back(fmt::format("{} from {}: {}", m.target, from, m.body));
            return net::wire::wan_reply(net::wire::WanOutcome::Delivered);
        };
        env.broker_socket = std::string(broker_name);
        env.paths = bd::dispatch_paths_in(dir.path);
        env.handlers = handlers;
        env.valves = valves;
        env.poll = 20ms;
        // The scripted host waits out every wait: the teardown's stop is seen
        // after the one under way.
        env.settled_wait = 200ms;
        env.log = [sink = sink](std::string_view line) {
            std::lock_guard lock(sink->mu);
            sink->lines.emplace_back(line);
        };
    }
    void TearDown() override {
        stop = true;
        if (loop.valid()) loop.wait();
        // Workers are detached: give them a moment to let go of the broker.
        std::this_thread::sleep_for(100ms);
        broker::broker_shutdown(*state);
        accept.wait();
    }
    void start() {
        loop = std::async(std::launch::async, [this] { return bd::dispatch_loop(env, stop); });
    }
    std::vector<std::string> lines_with(std::string_view text) {
        std::lock_guard lock(sink->mu);
        std::vector<std::string> out;
        for (const auto& l : sink->lines)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    test_support::TempDir dir;
    test_support::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path.c_str()};
    test_support::ScopedEnv home{"VYN_HOME", dir.path.c_str()};
    std::shared_ptr<ScriptedNet> net = std::make_shared<ScriptedNet>();
    std::shared_ptr<bd::DispatchValves> valves = std::make_shared<bd::DispatchValves>();
    std::shared_ptr<broker::BrokerState> state;
    std::future<std::expected<void, wire::IoError>> accept;
    bd::DispatchEnv env;
    std::atomic<bool> stop{false};
    std::future<std::expected<void, std::string>> loop;
    struct Sink {
        std::mutex mu;
        std::vector<std::string> lines;
        std::vector<std::string> received;
    };
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

std::string wan_line(std::string_view target, std::string_view op) {
    return net::wire::ndjson_encode_line(net::wire::WanMessage{std::string(target), "alice", "hi", std::string(op), {}, {}});
}

TEST_F(DispatchLoop, AMessageIsAnsweredOnceAndRetiredAndADroppedStreamIsRetiredQuietly) {
    const auto two = wan_line("bob", "op-1") + wan_line("bob", "op-2");
    // The second message arrives cut in two chunks.
    net->add(1, {{two.substr(0, 10), two.substr(10)}});
    net->add(2, {{wan_line("bob", "op-3")}, true});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return net->count_of("retire 2") == 1 && net->count_of("retire 1") == 1; },
                                         15s));
    const auto calls = net->calls();
    EXPECT_EQ(net->count_of("send 1 "), 1u);
    EXPECT_THAT(calls, ::testing::Contains("send 1 {\"outcome\":\"delivered\"}\n fin=true"));
    EXPECT_THAT(calls, ::testing::Contains("retire 1 terminal=false"));
    EXPECT_THAT(calls, ::testing::Contains("retire 2 terminal=false"));
    EXPECT_THAT(calls, ::testing::Contains("unsubscribe 1"));
    {
        std::lock_guard lock(sink->mu);
        EXPECT_EQ(sink->received, (std::vector<std::string>{"bob from " + peer + ": hi", "bob from " + peer + ": hi"}));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(lines_with("DISPATCH:").empty());
    EXPECT_TRUE(lines_with("DISPATCH_EV:").empty());
    EXPECT_EQ(net->count_of("subscribe 1"), 1u);  // served once, never again
}

// A listing that carries a stream's first line spares the worker its request
// for it; one that does not still has it asked for.
TEST_F(DispatchLoop, AFirstLineTheListingCarriesIsNotAskedForAgain) {
    ScriptedNet::Script carried{{wan_line("bob", "op-5")}};
    carried.listed_opener = true;
    net->add(5, carried);
    start();
    ASSERT_TRUE(test_support::eventually([&] { return net->count_of("retire 5") == 1; }, 15s));
    EXPECT_THAT(net->calls(), ::testing::Contains("send 5 {\"outcome\":\"delivered\"}\n fin=true"));
    EXPECT_EQ(net->count_of("opener 5"), 0u);
    net->add(6, {{wan_line("bob", "op-6")}});
    ASSERT_TRUE(test_support::eventually([&] { return net->count_of("retire 6") == 1; }, 15s));
    EXPECT_EQ(net->count_of("opener 6"), 1u);
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->received.size(), 2u);
}

// The message the opener holds is served before the stream is read, and a
// receiver that answers early is heard while it still works (its record of
// the id comes after): the sender waits for neither.
TEST_F(DispatchLoop, TheOpenersMessageIsAnsweredBeforeTheStreamIsReadAndBeforeTheReceiverEnds) {
    auto handlers = std::make_shared<bd::DispatchHandlers>();
    auto heard_early = std::make_shared<std::atomic<bool>>(false);
    handlers->wan_receive = [net = net, heard_early](const net::wire::WanMessage&, std::string_view,
                                                     const std::filesystem::path&,
                                                     const bd::DispatchHandlers::WanAnswer& answer) {
        answer(net::wire::wan_reply(net::wire::WanOutcome::Delivered));
        *heard_early = test_support::eventually([&] { return net->count_of("send 3 ") == 1; }, 3s);
        return net::wire::wan_reply(net::wire::WanOutcome::Delivered);
    };
    env.handlers = handlers;
    net->add(3, {{wan_line("bob", "op-9")}});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return net->count_of("retire 3") == 1; }, 15s));
    EXPECT_TRUE(*heard_early);
    const auto calls = net->calls();
    EXPECT_EQ(net->count_of("send 3 "), 1u);
    const auto sent = std::ranges::find(calls, "send 3 {\"outcome\":\"delivered\"}\n fin=true");
    const auto subscribed = std::ranges::find(calls, "subscribe 3");
    ASSERT_NE(sent, calls.end());
    ASSERT_NE(subscribed, calls.end());
    EXPECT_LT(sent, subscribed);
}

// Streams that waited while no brain ran come due at once and get a worker
// each. The receiver takes longer over the earlier messages, so workers
// racing one another would hand the later ones on first: each still reaches
// it after every earlier one from its node to the same endpoint.
TEST_F(DispatchLoop, MessagesThatCameDueTogetherReachTheReceiverInTheOrderTheyCame) {
    constexpr int count = 8;
    auto handlers = std::make_shared<bd::DispatchHandlers>();
    handlers->wan_receive = [sink = sink](const net::wire::WanMessage& m, std::string_view,
                                          const std::filesystem::path&, const bd::DispatchHandlers::WanAnswer&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (count - std::stoi(m.body))));
        std::lock_guard lock(sink->mu);
        sink->received.push_back(m.body);
        return net::wire::wan_reply(net::wire::WanOutcome::Delivered);
    };
    env.handlers = handlers;
    // Numbered from 3, as the host numbers streams in the order they came; a
    // stream of another kind comes among them.
    for (int i = 0; i < count; ++i) {
        const auto line = net::wire::ndjson_encode_line(
            net::wire::WanMessage{"bob", "alice", std::to_string(i), fmt::format("op-{}", i), {}, {}});
        net->add(static_cast<std::uint64_t>(3 + i), {{line}});
    }
    net->add(2, {{"{\"kind\":\"mystery\"}\n"}});
    start();
    ASSERT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard lock(sink->mu);
            return sink->received.size() == count;
        },
        20s));
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->received, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Messages that come one after another are served by one kept worker on one
// broker connection: neither a thread nor a connection per message.
TEST_F(DispatchLoop, MessagesOneAfterAnotherAreServedByOneKeptWorkerOnOneConnection) {
    start();
    for (std::uint64_t id = 11; id <= 14; ++id) {
        net->add(id, {{wan_line("bob", fmt::format("op-{}", id))}});
        ASSERT_TRUE(test_support::eventually(
            [&] { return net->count_of(fmt::format("retire {} terminal=false", id)) == 1; }, 15s));
        // The worker goes back to its wait just after the retirement.
        std::this_thread::sleep_for(50ms);
    }
    const auto conns = net->subscribers();
    ASSERT_EQ(conns.size(), 4u);
    EXPECT_EQ(std::set<std::uint64_t>(conns.begin(), conns.end()).size(), 1u)
        << "a message was read on a broker connection of its own";
    EXPECT_EQ(threads_named("dispatch-worker"), 1u);
    EXPECT_EQ(net->count_of("send "), 4u);
}

TEST_F(DispatchLoop, UnknownAndUnservedKindsReportWithoutAReply) {
    net->add(3, {{"{\"kind\":\"mystery\"}\n"}});
    net->add(4, {{"{\"kind\":\"row\"}\n"}});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return !lines_with("DISPATCH:3:Unknown").empty(); }, 15s));
    ASSERT_TRUE(test_support::eventually(
        [&] { return lines_with("DISPATCH:4:Failed(\"Notif streams are not served by this build\")").size() == 3; },
        20s));
    EXPECT_THAT(lines_with("stream=3 family=Unknown"), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(net->count_of("send"), 0u);
    EXPECT_EQ(net->count_of("retire 3"), 0u);  // Unknown is done, not retired
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lines_with("DISPATCH:4:").size(), 3u);  // three tries, then left alone
    EXPECT_EQ(net->count_of("retire 4"), 0u);

    // A stream that leaves the listing takes its row with it: the table does
    // not keep rows nothing will look at again.
    // The dispatcher must have listed the streams without it first: an idle
    // dispatcher lists only when the broker's wait ends.
    const auto listed = net->listings();
    net->drop(3);
    ASSERT_TRUE(test_support::eventually([&] { return net->listings() > listed + 1; }, 15s));
    net->add(3, {{"{\"kind\":\"mystery\"}\n"}});
    EXPECT_TRUE(test_support::eventually([&] { return lines_with("DISPATCH:3:Unknown").size() == 2; }, 15s));
}

TEST_F(DispatchLoop, BusySubscriptionsTripTheBreakerWithADoublingWindow) {
    net->add(5, {{wan_line("bob", "op-5")}, false, true});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return lines_with("event=breaker-trip").size() >= 2; }, 20s));
    const auto trips = lines_with("event=breaker-trip");
    EXPECT_THAT(trips[0], HasSubstr("detail=window_ms=2000"));
    EXPECT_THAT(trips[1], HasSubstr("detail=window_ms=4000"));
    EXPECT_THAT(lines_with("DISPATCH:5:Failed("), ::testing::Contains(HasSubstr("subscriber busy")));
}

TEST_F(DispatchLoop, ARegistryStreamBusyThreeTimesIsRetiredTerminally) {
    valves->registry_seat_blocked = 3;
    net->add(8, {{"{\"subnet\":\"lab\",\"endpoint_id\":\"bob\",\"instance\":\"i\"}\n"}});
    start();
    // Busy failures of one-way streams count as strikes: after the breaker's
    // 2 s and 4 s the third ends the stream, retired for good.
    // The worker retires the stream before it logs the retirement.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return net->count_of("retire 8 terminal=true") == 1 &&
                   !lines_with("event=oneway-strike-retire").empty();
        },
        30s));
    EXPECT_EQ(lines_with("DISPATCH:8:Failed(\"injected subscriber busy failure (registry test valve)\")").size(), 3u);
    const auto retired = lines_with("event=oneway-strike-retire");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_THAT(retired[0], HasSubstr("family=Registry attempt=2"));
    EXPECT_THAT(retired[0], HasSubstr("detail=budget=3 row retired terminal; next advertisement round recovers"));
}

TEST_F(DispatchLoop, TheTransientValveFailsOneStreamOnceAndItsRetryServesIt) {
    valves->transient_once = true;
    net->add(6, {{wan_line("bob", "op-6")}});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return net->count_of("retire 6 terminal=false") == 1; }, 15s));
    EXPECT_EQ(lines_with("DISPATCH:6:Failed(\"injected transient worker-start failure (test valve)\")").size(), 1u);
    EXPECT_EQ(net->count_of("send 6 "), 1u);
}

TEST(DispatchSupervise, ALoopThatFailsIsStartedAgainUntilStopped) {
    test_support::TempDir dir;
    test_support::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path.c_str()};
    auto bound = broker::broker_bind(broker_name, dir.path / "daemon-effects.log", nullptr,
                                     broker::BrokerBindOptions{[](std::string_view) {}, nullptr});
    ASSERT_TRUE(bound) << bound.error();
    auto state = *bound;
    auto accept = std::async(std::launch::async, [&] { return broker::broker_accept_loop(*state); });

    std::mutex mu;
    std::vector<std::string> lines;
    bd::DispatchEnv env;
    env.broker_socket = std::string(broker_name);
    env.paths = bd::dispatch_paths_in(dir.path);
    env.handlers = std::make_shared<bd::DispatchHandlers>();
    env.valves = std::make_shared<bd::DispatchValves>();
    env.poll = 20ms;
    env.log = [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    };
    std::atomic<bool> stop{false};
    auto supervised = std::async(std::launch::async, [&] { bd::dispatch_supervise(env, stop); });
    // A broker without a network answers "net disabled": the loop ends at its
    // first pass, and is started again a second later.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard lock(mu);
            return lines.size() >= 2;
        },
        10s));
    stop = true;
    supervised.wait();
    {
        std::lock_guard lock(mu);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "DISPATCH_LOOP_FAIL: net disabled");
        EXPECT_EQ(lines[1], "DISPATCH_LOOP_FAIL: net disabled");
    }
    broker::broker_shutdown(*state);
    accept.wait();
}

}  // namespace
}  // namespace vyn::daemon::dispatch_test
