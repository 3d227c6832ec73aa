/*
 * Checks a bound broker's answers over real sockets, and calls its state, connection-end, bind,
 * writer and lock functions directly where a test needs to set up or observe what no request
 * shows. Fakes for the child, the supervisor and the network host record what reaches them, so a
 * test can compare a reply with its side effect. Requests on one connection are handled in order:
 * a test sends words that answer nothing, then asks one that does answer, and its reply proves the
 * earlier ones are done. The writer tests run the writer functions over a connected socket pair
 * and check the frames, the resume counter and the log lines.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "broker_fixture.hpp"
#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_images.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker::spine_test {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::TempRuntime;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000bb.sock";

using Lines = testing::CapturedLines;

// A bound broker with its accept loop on a thread of its own.
struct Broker : testing::BoundBroker {
    Broker() : BoundBroker(name) {}
};

// Takes the next frame on the stream as the answer, so it suits only words that reply and a stream
// with no earlier answer left unread. For a silent word it would wait five seconds and throw.
Envelope ask(const Stream& s, std::string kind, Json payload = nullptr) {
    EXPECT_TRUE(write_frame(s, envelope_new(std::move(kind), std::move(payload))).has_value());
    auto answer = read_frame(s, std::chrono::steady_clock::now() + 5s);
    if (!answer) throw std::runtime_error(answer.error().text());
    return *answer;
}

// The reply's payload exactly as written (key order included).
std::string ask_raw(const Stream& s, std::string kind) {
    EXPECT_TRUE(write_frame(s, envelope_new(std::move(kind))).has_value());
    // ordered_json keeps the keys as they arrive. The library's default object type sorts them,
    // which would hide a change in the order of the fields.
    auto body = nlohmann::ordered_json::parse(testing::read_raw_frame(s));
    return body["payload"].dump();
}

std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error");
    // The kind check above does not stop the test, so a payload of another shape gets this far,
    // and value() then throws if it does not decode.
    return decode_record<ErrorEvent>(e.payload).value().message;
}

// Counts kills instead of ending a process. Both members are atomic because the broker's threads
// use them while the test thread reads them.
class FakeChild : public SessionChild {
  public:
    std::expected<void, std::string> kill() override {
        ++kills;
        return {};
    }
    // Runs act only while the child counts as unreaped, and returns whether it ran. Anything the
    // broker does inside act is thus skipped once a test has set reaped.
    bool while_unreaped(const std::function<void()>& act) override {
        if (reaped) return false;
        act();
        return true;
    }
    std::atomic<int> kills{0};
    std::atomic<bool> reaped{false};
};

// Restarts nothing: the count shows that an honored restart request got as far as the supervisor.
class FakeSupervisor : public BrainSupervisor {
  public:
    void request_restart() override { ++restarts; }
    std::atomic<int> restarts{0};
};

// The methods that change something append to one shared list, so a test can check their order
// across methods and not just that each was called.
class FakeNetHost : public NetHost {
  public:
    NetStatusReply status() const override { return {true, std::string(64, 'a'), nullptr, 2, 1, 0, {}, {}, {}, {}, {}}; }
    void stream_release(std::uint64_t stream, std::uint64_t) override {
        calls.push_back(fmt::format("unsub {}", stream));
    }
    std::expected<void, std::string> stream_send(std::uint64_t stream, std::string_view bytes,
                                                 bool fin) override {
        calls.push_back(fmt::format("send {} {} {}", stream, bytes.size(), fin));
        return {};
    }
    bool stream_retire(std::uint64_t stream, bool) override {
        calls.push_back(fmt::format("retire {}", stream));
        return true;
    }
    void presence_release(std::uint64_t) override { calls.push_back("presence"); }
    // This value and the one below differ, so a reply that swapped the two fields would fail the
    // diag checks.
    std::uint64_t canary_age_ms() const override { return 12; }
    std::uint64_t active_dial_tasks() const override { return 3; }
    std::vector<std::string> calls;
};

// Puts a session straight into the table without a spawn. Only the insertion runs under the
// table's mutex, as the row is private until then. emplace keeps an existing row, so a test must
// give each row its own id. Without a pid the row names no process that could be signalled.
void add_row(BrokerState& b, std::uint64_t id, std::string endpoint, std::shared_ptr<SessionChild> child,
             std::optional<std::uint32_t> pid = std::nullopt) {
    SessionRow row;
    row.id = id;
    row.pid = pid;
    row.endpoint = std::move(endpoint);
    row.adapter = "claude";
    row.session = std::make_shared<Session>(SessionHost::output_ring_capacity);
    row.child = std::move(child);
    std::lock_guard lock(b.sessions.mu);
    b.sessions.rows.emplace(id, std::move(row));
}

TEST(BrokerSpine, TheInlineAnswersOfAnEmptyBroker) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();

    EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
    EXPECT_EQ(ask_raw(c, "sessions"), R"({"sessions":[]})");

    auto stalls = ask(c, "stall-evicts");
    EXPECT_EQ(stalls.kind, "stall-evicts-reply");
    // Only the fields' presence is checked: the counters belong to the whole process, so a test
    // that ran earlier may have raised them.
    EXPECT_TRUE(stalls.payload.contains("count") && stalls.payload.contains("last_ms"));

    EXPECT_EQ(ask(c, "broker-image").kind, "broker-image-reply");
    // The broker runs inside the test process, so both pids are the test's own. Doubled braces are
    // how fmt writes a literal brace.
    EXPECT_EQ(ask_raw(c, "broker-image"),
              fmt::format(R"({{"version":"0.70.0","supervisor_pid":{0},"broker_pid":{0}}})", ::getpid()));

    auto diag = ask(c, "net-reactor-diag");
    EXPECT_EQ(diag.kind, "net-reactor-diag-reply");
    EXPECT_EQ(diag.payload["diagnostic"], "rc-hitch");
    EXPECT_EQ(diag.payload["net_enabled"], false);
    EXPECT_TRUE(diag.payload["net_canary_age_ms"].is_null());
    EXPECT_TRUE(diag.payload["active_dial_tasks"].is_null());

    EXPECT_EQ(ask_raw(c, "net-status"),
              R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})");

    auto restart = ask(c, "brain-restart");
    EXPECT_EQ(restart.kind, "brain-restarted");
    EXPECT_EQ(restart.payload.dump(), R"({"honored":false})");

    EXPECT_EQ(error_text(ask(c, "kill", Json{{"session_id", 99}})), "no such session 99");
    // 99 above decodes and fails only at the lookup, while "x" already fails to decode. The text
    // after the prefix comes from the decoder, so only the prefix is compared.
    EXPECT_THAT(error_text(ask(c, "kill", Json{{"session_id", "x"}})), HasSubstr("bad kill payload: "));
    EXPECT_EQ(error_text(ask(c, "net-dial-loopback")),
              "net disabled: this broker was bound without a network host");
    EXPECT_EQ(error_text(ask(c, "net-streams")), "net disabled");
    EXPECT_THAT(error_text(ask(c, "spawn", Json::object())), HasSubstr("bad spawn payload: "));
    EXPECT_EQ(error_text(ask(c, "subscribe", Json{{"session_id", 4}, {"from_seq", 0}})), "no such session 4");
    EXPECT_EQ(error_text(ask(c, "launch-rockets")), R"(unknown command kind "launch-rockets")");
    // A teardown that matches nothing answers nothing; the connection carries on.
    ASSERT_TRUE(write_frame(c, envelope_new("session-teardown", Json::object())).has_value());
    // Had the teardown been answered, that frame would be read here in place of the sessions reply
    // and the kind would not match.
    EXPECT_EQ(ask(c, "sessions").kind, "sessions-reply");
}

TEST(BrokerSpine, EveryRequestWordReachesAHandler) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    // An empty object is a bad payload for many words, so an error reply is fine here. Only the
    // "unknown command kind" text would mean that a word in the table has no handler.
    for (auto kind : BrokerRequests::words) {
        if (kind == "user-input-paths-reply" || kind == "session-teardown") continue;  // answer nothing
        auto answer = ask(c, std::string(kind), Json::object());
        if (answer.kind == "error") {
            EXPECT_THAT(error_text(answer), ::testing::Not(HasSubstr("unknown command kind"))) << kind;
        }
    }
    ASSERT_TRUE(write_frame(c, envelope_new("user-input-paths-reply", Json::object())).has_value());
    // Besides showing that the connection survived the bad reply, this answer means the reply has
    // been handled, so its log line can be counted below without a wait.
    EXPECT_EQ(ask(c, "stall-evicts").kind, "stall-evicts-reply");
    EXPECT_EQ(
        broker.lines.count("HELPER_SERVE_FOR: outcome=declined reason=bad input paths reply: "),
        1u);
}

TEST(BrokerSpine, TheCoordinatorImageFollowsTheRunningBrainGeneration) {
    TempRuntime rt;
    Broker broker;
    auto c = broker.client();
    // The generation is stored for the process, not passed to this broker, so the test sets it
    // before the first announcement instead of counting on a start value.
    brain_generation_store(7);
    auto announce = [&](std::uint64_t generation) {
        auto a =
            ask(c, "coordinator-image-announce", Json{{"version", "0.70.0"}, {"generation", generation}});
        EXPECT_EQ(a.kind, "coordinator-image-announce-reply");
        return a.payload["accepted"].get<bool>();
    };
    // 6 is not the running generation 7, so the announcement is refused and leaves no version
    // behind. The same announcement with 7 is accepted.
    EXPECT_FALSE(announce(6));
    EXPECT_EQ(ask(c, "coordinator-image").payload.dump(), R"({"version":null})");
    EXPECT_TRUE(announce(7));
    EXPECT_EQ(ask(c, "coordinator-image").payload.dump(), R"({"version":"0.70.0"})");
    // A payload that does not decode is answered with accepted false, not with an error frame.
    EXPECT_FALSE(
        ask(c, "coordinator-image-announce", Json{{"generation", "seven"}}).payload["accepted"].get<bool>());
    brain_generation_store(8);  // a restarted brain has not announced itself yet
    // The version was accepted for generation 7 and the running one is now 8, so it is no longer
    // reported, though nobody withdrew it.
    EXPECT_EQ(ask(c, "coordinator-image").payload.dump(), R"({"version":null})");
}

TEST(BrokerSpine, KillAndTeardownReachTheRightSession) {
    TempRuntime rt;
    Broker broker;
    auto one = std::make_shared<FakeChild>(), two = std::make_shared<FakeChild>();
    add_row(*broker.state, 1, "alpha", one);
    add_row(*broker.state, 2, "beta", two);
    auto c = broker.client();

    // A kill that finds its session sends no reply, so the frame is written without waiting for
    // one. ask would take the next reply for its own.
    ASSERT_TRUE(write_frame(c, envelope_new("kill", Json{{"session_id", 2}})).has_value());
    // Both fields naming different sessions: the id wins.
    ASSERT_TRUE(
        write_frame(c, envelope_new("session-teardown", Json{{"session_id", 1}, {"endpoint", "beta"}}))
            .has_value());
    // An empty endpoint is absent; an unknown id does not fall back to the endpoint.
    ASSERT_TRUE(write_frame(c, envelope_new("session-teardown", Json{{"endpoint", ""}})).has_value());
    ASSERT_TRUE(
        write_frame(c, envelope_new("session-teardown", Json{{"session_id", 5}, {"endpoint", "beta"}}))
            .has_value());
    auto listed = ask(c, "sessions");  // answered after every request before it
    // The tally: the kill reached session 2, the first teardown session 1 by its id. The empty
    // endpoint and the unknown id 5 reached nobody, so each child stands at one.
    EXPECT_EQ(one->kills.load(), 1);
    EXPECT_EQ(two->kills.load(), 1);
    ASSERT_TRUE(write_frame(c, envelope_new("session-teardown", Json{{"endpoint", "beta"}})).has_value());
    (void)ask(c, "sessions");
    // With no id given, the endpoint alone picks the session, which raises the second child from 1
    // to 2.
    EXPECT_EQ(two->kills.load(), 2);

    auto reply = proto::decode_record<SessionsReply>(listed.payload);
    ASSERT_TRUE(reply.has_value());
    // Killing does not remove a row. The fake children never end, so both sessions are still
    // listed after their kills.
    ASSERT_EQ(reply->sessions.size(), 2u);
    std::set<std::string> endpoints;
    for (auto& s : reply->sessions)
        endpoints.insert(s.endpoint);
    EXPECT_EQ(endpoints, (std::set<std::string>{"alpha", "beta"}));
}

// A shell leading a process group of its own, with a child in it, as a
// session's program leads its terminal's group.
pid_t start_group_leader() {
    // setpgid is called in both processes, so the group exists when the pid is returned, whichever
    // of them runs first. The parent's call may fail once the child has run exec, but by then the
    // child has made the group itself. The shell's wait keeps it alive next to its sleep, so a
    // signal to the group has two processes to reach.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// The row keeps the pid until the output after the reap is drained; by then
// the id may lead another process's group, which the teardown must not reach.
TEST(BrokerSpine, TeardownSignalsTheProgramOnlyUntilItIsReaped) {
    for (const bool reaped : {false, true}) {
        TempRuntime rt;
        Broker broker;
        const pid_t pid = start_group_leader();
        auto child = std::make_shared<FakeChild>();
        // Only the fake says the child was reaped. The real shell keeps running, and so plays the
        // process that holds the pid afterwards.
        child->reaped = reaped;
        add_row(*broker.state, 1, "alpha", child, static_cast<std::uint32_t>(pid));
        auto c = broker.client();
        ASSERT_TRUE(write_frame(c, envelope_new("session-teardown", Json{{"session_id", 1}})).has_value());
        (void)ask(c, "sessions");
        // The child's own kill is called in both cases. Only the signal to the pid depends on
        // whether it has been reaped.
        EXPECT_EQ(child->kills.load(), 1) << reaped;
        int status = 0;
        if (reaped) {
            // With WNOHANG, 0 means that the shell is still running. The sessions answer above
            // came after the teardown was handled, so a signal would already have been sent.
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0)
                << "a reaped session's pid was signalled: " << status;
            ::kill(-pid, SIGKILL);
            // The shell is this process's own child, so after the SIGKILL to its group it is
            // reaped here and leaves no zombie for the next tests.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        } else {
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // The shell does not handle SIGHUP, so its exit status names the signal the teardown
            // sent.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
            // Signal 0 only asks whether the group still has a member. The call fails once the
            // sleep is gone too, which shows that the whole group was signalled and not just its
            // leader. It is polled because the orphaned sleep is reaped by another process, at a
            // time of its own.
            EXPECT_TRUE(test_support::eventually([&] { return ::kill(-pid, 0) != 0; }, 5s));
        }
    }
}

TEST(BrokerSpine, BrainRestartAndHostsAreHandedOverOnce) {
    TempRuntime rt;
    Broker broker;
    auto supervisor = std::make_shared<FakeSupervisor>();
    EXPECT_TRUE(broker_attach_brain_supervisor(*broker.state, supervisor));
    // A second attach is refused and does not replace the first, so the restart below must be
    // counted by the first supervisor.
    EXPECT_FALSE(broker_attach_brain_supervisor(*broker.state, std::make_shared<FakeSupervisor>()));
    auto first = std::make_shared<FakeNetHost>();
    EXPECT_TRUE(broker_attach_net_host(*broker.state, first));
    EXPECT_FALSE(broker_attach_net_host(*broker.state, std::make_shared<FakeNetHost>()));
    EXPECT_EQ(broker.state->hosts.net_host.get(), first);

    auto c = broker.client();
    // Without a supervisor the same request is answered with honored false, as the empty broker's
    // test shows.
    EXPECT_EQ(ask(c, "brain-restart").payload.dump(), R"({"honored":true})");
    EXPECT_EQ(supervisor->restarts.load(), 1);
    auto diag = ask(c, "net-reactor-diag").payload;
    EXPECT_EQ(diag["net_enabled"], true);
    EXPECT_EQ(diag["net_canary_age_ms"], 12);
    EXPECT_EQ(diag["active_dial_tasks"], 3);
    EXPECT_EQ(ask(c, "net-status").payload["enabled"], true);
    // With a host attached the refusal reads differently from the "net disabled" one, so a client
    // can tell the two cases apart.
    EXPECT_THAT(error_text(ask(c, "net-dial-loopback")), HasSubstr("not available"));
}

TEST(BrokerSpine, ConnectionEndUndoesWhatItHeldOnce) {
    TempRuntime rt;
    Broker broker;
    auto host = std::make_shared<FakeNetHost>();
    broker_attach_net_host(*broker.state, host);
    add_row(*broker.state, 1, "alpha", nullptr);
    auto queue = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    {
        // The block limits the session lock to the setup. broker_connection_end clears the
        // controller below and needs the same state, so the lock must be gone by then.
        auto& session = *broker.state->sessions.rows.at(1).session;
        auto state = session_state_lock(session, {}, 1);
        SessionState::Controller controller;
        // The same id as in the scopes below. It ties the controller to the connection that ends,
        // so the controller goes with it.
        controller.conn_id = 42;
        controller.by = "rc";
        controller.link = std::make_shared<ControllerLink>();
        controller.queue = queue;
        state->controller = controller;
    }
    BrokerState& b = *broker.state;
    b.scopes.attach_session(42, 1);
    b.scopes.attach_session(42, 1);  // attached twice: the second detach finds nothing
    b.scopes.bind_stream(42, 5);
    // Bound twice on purpose: stream 5 must still be finished and retired only once.
    b.scopes.bind_stream(42, 5);
    b.scopes.subscribe_stream(42, 7);
    b.scopes.subscribe_stream(42, 8);
    // Stream 8 is given up before the connection ends, so it must not be released again. Only 7 is
    // left for that.
    b.scopes.unsubscribe_stream(42, 8);
    b.scopes.presence_subscribed(42);
    broker_connection_end(b, 42);
    // The second end finds the scopes already emptied and adds no call, so the list below is the
    // work of the first alone.
    broker_connection_end(b, 42);
    // The order is part of the check: the subscription is released, then the bound stream gets its
    // FIN before it is retired, and presence goes last.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"unsub 7", "send 5 0 true", "retire 5", "presence"}));
    EXPECT_EQ(broker.lines.count("STREAM_CONNBOUND_RETIRE:5: opener conn exited — FIN + terminal retire"),
              1u);
    // Nothing was pushed, so a closed queue has nothing to hand out, and a writer waiting on it
    // would learn that it should end.
    EXPECT_FALSE(queue->pop().has_value());  // the controller's queue was closed
    auto state = session_state_lock(*b.sessions.rows.at(1).session, {}, 1);
    EXPECT_FALSE(state->controller.has_value());
}

TEST(BrokerSpine, AJournalThatCannotOpenStopsTheBindAndFreesTheName) {
    TempRuntime rt;
    ScratchDir dir;
    // A regular file where the journal's path needs a directory makes the open fail whatever the
    // permissions, even for root.
    testing::write_text(dir / "blocker", "x");
    auto failed = broker_bind(name, dir / "blocker/daemon-effects.log", nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), HasSubstr("effect journal"));
    // Binding the same name again works only if the failed bind let go of it.
    auto bound =
        broker_bind(name, dir / "daemon-effects.log", nullptr, BrokerBindOptions{[](std::string_view) {}});
    EXPECT_TRUE(bound.has_value());
}

TEST(BrokerSpine, AHelloOfTheWrongRoleOrAMissingHelloClosesWithoutAByte) {
    TempRuntime rt;
    Broker broker;
    for (auto first : {envelope_new("sessions"),
                       envelope_new("hello", Json{{"protocol_version", 1}, {"role", "broker"}})}) {
        auto s = transport_connect(name);
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(write_frame(*s, first).has_value());
        (void)write_frame(*s, envelope_new("sessions"));
        auto answer = read_frame(*s, std::chrono::steady_clock::now() + 5s);
        ASSERT_FALSE(answer.has_value());
        // A time-out would mean that the broker kept the connection open. End of stream and a
        // reset both count as closed, as the second frame may still have been unread.
        EXPECT_NE(answer.error().kind, IoError::Kind::TimedOut);
    }
}

// A connected socket pair with the broker's end split in two: the send half goes to a BrokerConn
// whose writes are limited by bound, the receive half is just held for the pair's lifetime. The
// test plays the client. The destructor releases the connection even when a test has already done
// so, so release must bear a second call.
struct WriterPair {
    WriterPair(Lines& lines, std::chrono::milliseconds bound) {
        auto pair = testing::connected_pair("vyn-daemon-writer-0000000000000000.sock");
        client.emplace(std::move(pair.client));
        auto [recv, send] = split(std::move(pair.server));
        server_recv.emplace(std::move(recv));
        conn = conn_open(std::move(send), BrokerConnOptions{bound, nullptr, lines.sink()});
    }
    ~WriterPair() { conn->release(); }
    std::optional<Stream> client;
    std::optional<RecvHalf> server_recv;
    std::shared_ptr<BrokerConn> conn;
};

// The sequence number goes both into the message and into the encoded event. The two must agree,
// as the writer's resume counter and the client's view describe the same output.
ControllerMsg output_msg(ControllerMsg::Kind kind, std::uint64_t seq, std::size_t size = 4) {
    OutputEvent event{1, seq, std::string(size, 'A'), false};
    return ControllerMsg{kind, seq, envelope_new("output", proto::encode_record(event))};
}

TEST(BrokerWriters, AControllerThatNeverReadsIsEvictedAndCounted) {
    TempRuntime rt;
    Broker broker;
    Lines lines;
    // Other tests in the process may have evicted subscribers as well, so the counter is compared
    // with its value before the writer ran.
    auto before = stall_counters().first;
    {
        WriterPair pair(lines, 300ms);
        auto queue = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
        auto link = std::make_shared<ControllerLink>();
        // Sixteen chunks of 1 MiB are more than the sockets hold for a client that does not read,
        // so some write blocks until the 300ms bound ends it.
        for (std::uint64_t seq = 0; seq < 16; ++seq)
            queue->push(output_msg(ControllerMsg::Kind::Live, seq, 1 << 20));
        std::thread writer(controller_writer,
                           ControllerWriterArgs{1, pair.conn, {}, false, queue, link, 0, lines.sink()});
        writer.join();  // ends by itself: the client never reads a byte
        // Output that was not written must not be counted as delivered, so the counter stops short
        // of 16.
        EXPECT_LT(link->resume.load(), 16u);
    }
    EXPECT_EQ(stall_counters().first, before + 1);
    EXPECT_EQ(lines.count("BRAIN_SUBSCRIBER_STALL_EVICT:1 conn="), 1u);
    EXPECT_EQ(lines.count("role=controller session=1 reason=write-failed kind=TimedOut"), 1u);
    // The evicted writer had no tie to this broker. It reports the eviction all the same, as the
    // counters are shared by the process.
    auto c = broker.client();
    auto reply = ask(c, "stall-evicts").payload;
    EXPECT_EQ(reply["count"], before + 1);
    EXPECT_GT(reply["last_ms"].get<std::uint64_t>(), 0u);
}

TEST(BrokerWriters, TheResumeCounterFollowsLiveOutputInOrderAndReplaysOnlyRaiseIt) {
    TempRuntime rt;
    Lines lines;
    WriterPair pair(lines, 5s);
    std::vector<Envelope> seen;
    // Reads all along, so that no write waits for room and hits the bound. seen belongs to this
    // thread until the join below, and so needs no lock.
    std::thread reader([&] {
        while (auto e = read_frame(*pair.client, std::chrono::steady_clock::now() + 5s))
            seen.push_back(*e);
    });
    auto queue = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    auto link = std::make_shared<ControllerLink>();
    queue->push(output_msg(ControllerMsg::Kind::Live, 5));      // out of order: left alone
    queue->push(output_msg(ControllerMsg::Kind::Live, 2));      // 2 → 3
    queue->push(output_msg(ControllerMsg::Kind::Replayed, 1));  // never lowers
    queue->close();
    // Runs on this thread and returns because the queue is closed, but only after it has sent what
    // was queued. Chunks 0 and 1 bring the counter to 2, live 5 leaves it there, live 2 raises it
    // to 3, and the replayed 1 would mean 2 and is ignored.
    controller_writer({1, pair.conn, {{0, "a"}, {1, "b"}}, true, queue, link, 0, lines.sink()});
    EXPECT_EQ(link->resume.load(), 3u);
    EXPECT_EQ(lines.count("role=controller session=1 reason=channel-closed"), 1u);

    // A revoked lease tells the controller who took over, instead of a plain close.
    auto queue2 = std::make_shared<WriterQueue<ControllerMsg>>(controller_queue_capacity);
    link->revoked = true;
    link->revoked_by = "rc-b";
    queue2->close();
    controller_writer({1, pair.conn, {}, false, queue2, link, 0, lines.sink()});
    EXPECT_EQ(lines.count("reason=lease-revoked taken_by=rc-b"), 1u);

    // A writer whose gate token is no longer current writes nothing more.
    link->revoked = false;
    link->revoked_by.reset();
    // The writer below is started with token 0, so it no longer matches the link. Its chunk "c"
    // must not reach the client, which the list of frames at the end confirms.
    link->gate_token = 9;
    controller_writer({1,
                       pair.conn,
                       {{7, "c"}},
                       false,
                       std::make_shared<WriterQueue<ControllerMsg>>(1),
                       link,
                       0,
                       lines.sink()});
    EXPECT_EQ(lines.count("reason=superseded"), 1u);

    // The viewer's writer says "viewer_evicted" only when it was evicted.
    for (bool evicted : {false, true}) {
        // Each pass queues one size message, which is sent whether or not the viewer was evicted.
        // The flag only decides if the closing message follows.
        auto vq = std::make_shared<WriterQueue<Envelope>>(viewer_queue_capacity);
        vq->push(envelope_new("size", Json{{"session_id", 1}, {"rows", 24}, {"cols", 80}}));
        vq->close();
        viewer_writer(pair.conn, 1, {}, vq, std::make_shared<std::atomic<bool>>(evicted));
    }
    pair.client->shutdown();
    pair.conn->release();
    reader.join();
    std::vector<std::string> kinds;
    for (auto& e : seen)
        kinds.push_back(e.kind);
    // The outputs are the two starting chunks and the three queued messages, so the frame from
    // live 5 was sent although it did not count. "displaced" comes from the revoked lease, and the
    // plain close before it added no frame.
    EXPECT_EQ(kinds, (std::vector<std::string>{"output", "output", "output", "output", "output", "displaced",
                                               "size", "size", "viewer_evicted"}));
    // Stops the test before the lines below index frames that never came.
    ASSERT_GE(seen.size(), 6u);
    // The first starting chunk carries the sync mark, as that writer was started with the flag
    // set.
    EXPECT_EQ(seen[0].payload["sync"], true);
    EXPECT_EQ(seen[5].payload["by"], "rc-b");
}

TEST(BrokerWriters, APoisonedSessionLockIsTakenOverAndATornRingReset) {
    Lines lines;
    Session session(4);
    // Leaves the given ring behind and throws while the lock is held, so the unwinding releases it
    // as poisoned. The next lock takes the state over and checks the ring, and the returned size
    // tells the outcome: unchanged when it was sound, 0 when it was reset.
    auto poison_with = [&](std::deque<OutputChunk> ring, std::uint64_t next) {
        try {
            auto state = session_state_lock(session, lines.sink(), 3);
            state->ring = std::move(ring);
            state->next_output_seq = next;
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        return session_state_lock(session, lines.sink(), 3)->ring.size();
    };
    EXPECT_EQ(poison_with({{1, "a"}, {2, "b"}}, 3), 2u);  // sound: kept
    EXPECT_EQ(lines.count("output ring was torn"), 0u);
    EXPECT_EQ(poison_with({{1, "a"}, {5, "b"}}, 3), 0u);  // newest not below next_seq
    // The line gives the state as it was found, 2 chunks and next_seq 3, not the empty ring that
    // replaced it.
    EXPECT_EQ(
        lines.count("broker: session 3 output ring was torn by a poison-recover (had 2 chunks, next_seq 3); "
                    "reset to empty"),
        1u);
    EXPECT_EQ(poison_with({{4, "a"}, {2, "b"}}, 9), 0u);                           // newest older than oldest
    // Sequences 1 to 5 are in order and below 9, so only the size is wrong: five chunks against a
    // capacity of 4, though they hold no bytes at all.
    EXPECT_EQ(poison_with({{1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}}, 9), 0u);  // over capacity
}

}  // namespace
}  // namespace vyn::broker::spine_test
