/*
 * Exercises the broker client against a fake broker on a local socket: how each way of connecting
 * reads, how deadlines and wakers end a wait, and how numbered events are delivered, dropped or
 * refused. Whole clients block in their reads, Split clients read through a reader thread, and
 * Polled clients read on the caller's thread. Tests that open sockets create a TempRuntime before
 * anything binds or connects. The numbering tests hand envelopes straight to
 * brain_accept_envelope, while the event-loop tests send frames through the socket and take them
 * out in order.
 */
#include "vyn/wire/broker_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <span>
#include <thread>

#include "fake_broker.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::wire {
namespace {

using testing::FakeBroker;
using ::testing::HasSubstr;
using testing::TempRuntime;
using namespace std::chrono_literals;

// Connects or throws: ASSERT macros cannot be used in a function that returns a value, so an
// exception carries the error text to the test instead. The split form passes true for quiet,
// which keeps the reader thread's notes off stderr.
struct Connected {
    static BrokerClient whole(FakeBroker& b) {
        auto c = broker_connect(b.name(), 1234);
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(*c);
    }
    static BrokerClient split(FakeBroker& b, std::optional<std::chrono::milliseconds> deadline) {
        auto c = broker_connect_with_reader(b.name(), 1234, deadline, true);
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(*c);
    }
};

TEST(PumpTrace, OnlyTheExactWordOneTurnsItOn) {
    // The value is copied into a string before the loop starts, because a later setenv or unsetenv
    // can invalidate the pointer that getenv returned.
    const char* previous = getenv("VYN_PUMP_TRACE");
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The match is exact, with no trimming and no reading as a number: " 1" and "01" are both off,
    // as are an empty and an unset variable.
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{"01", false},
                          Case{"", false}, Case{" 1", false}, Case{std::nullopt, false}}) {
        if (c.value)
            setenv("VYN_PUMP_TRACE", c.value->c_str(), 1);
        else
            unsetenv("VYN_PUMP_TRACE");
        EXPECT_EQ(pump_trace_enabled(), c.on) << (c.value ? *c.value : "(unset)");
    }
    // The cached answer may already have been taken earlier in this process, so it is not compared
    // with a fixed value. The variable is then set to the opposite of that answer: if first is
    // false it becomes "1", and a second look at the environment would show up as true.
    setenv("VYN_PUMP_TRACE", "0", 1);
    const bool first = pump_trace_cached();
    setenv("VYN_PUMP_TRACE", first ? "0" : "1", 1);
    EXPECT_EQ(pump_trace_cached(), first);
    // A variable that was unset before is removed again rather than left empty, so later tests see
    // the environment they started with.
    if (saved)
        setenv("VYN_PUMP_TRACE", saved->c_str(), 1);
    else
        unsetenv("VYN_PUMP_TRACE");
}

TEST(Clock, BeforeTheEpochReadsZero) {
    // Five seconds before the epoch would be -5000 ms, which an unsigned result would turn into a
    // huge number, so it is held at 0.
    EXPECT_EQ(unix_ms_of(std::chrono::system_clock::time_point(-5s)), 0u);
    EXPECT_EQ(unix_ms_of(std::chrono::system_clock::time_point(5s)), 5000u);
    EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

TEST(BrokerClient, ConnectSendsTheBrainHelloAndStartsEmpty) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect(broker.name(), 1234);
    ASSERT_TRUE(client.has_value());
    // Both slots start without a session yet keep the number given to the connect call, so they
    // compare equal to an empty slot made with the same 1234.
    EXPECT_EQ(client->session, SessionSlot::none(1234));
    EXPECT_EQ(client->idle_slot, SessionSlot::none(1234));
    EXPECT_FALSE(client->read_deadline);
    EXPECT_FALSE(client->is_split());
    EXPECT_EQ(output_seq(*client), 0u);
    EXPECT_FALSE(client->output_resync);
    EXPECT_FALSE(client->presence_seq);
}

TEST(BrokerClient, HelloIsTheFirstFrameOnTheWire) {
    TempRuntime rt;
    // A bare listener is used in place of FakeBroker so that the first frame can be read raw and
    // compared as text, key order included.
    auto listener = transport_listen("vyn-daemon-broker-00000000000000cc.sock");
    ASSERT_TRUE(listener.has_value());
    // Connecting succeeds before accept is called: the kernel holds the pending connection, and
    // the hello waits in the socket buffer until it is read below.
    auto client = broker_connect("vyn-daemon-broker-00000000000000cc.sock", 1);
    ASSERT_TRUE(client.has_value());
    auto server = listener->accept();
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(testing::read_raw_frame(*server),
              R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

TEST(BrokerClient, ConnectToNothingFails) {
    TempRuntime rt;
    EXPECT_FALSE(broker_connect("vyn-daemon-broker-00000000000000dd.sock", 1).has_value());
    EXPECT_FALSE(
        broker_connect_with_reader("vyn-daemon-broker-00000000000000dd.sock", 1, 1s, true).has_value());
    // Three tries a millisecond apart keep the failing case short, and show that the retries end
    // in an error instead of going on.
    auto retried = broker_connect_retrying("vyn-daemon-broker-00000000000000dd.sock", 3, 1ms);
    EXPECT_FALSE(retried.has_value());
}

TEST(BrokerClient, RetryingConnectReachesABrokerThatBindsLate) {
    TempRuntime rt;
    // The broker does not exist yet when the client starts, so the name cannot be asked of it; the
    // connect call below spells out the name that a default FakeBroker binds.
    std::optional<FakeBroker> broker;
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        broker.emplace();
    });
    // Up to 300 tries 10 ms apart allow roughly 3 s, against a broker that appears after about 50
    // ms.
    auto client = broker_connect_retrying("vyn-daemon-broker-00000000000000bb.sock", 300, 10ms);
    // The join comes before the assertion for two reasons: the broker was created on the other
    // thread and may be touched only once that has finished, and leaving the test with a joinable
    // thread would terminate the process.
    late.join();
    ASSERT_TRUE(client.has_value()) << client.error().text();
    broker->accept();
}

TEST(BrokerClient, OnlyADeadlineMakesAPumpModeClient) {
    TempRuntime rt;
    FakeBroker broker;
    auto whole = broker_connect(broker.name(), 1);
    auto unbounded = broker_connect_with_reader(broker.name(), 1, std::nullopt, true);
    // Two of these clients come from the same function and differ only in the deadline. The one
    // without it is refused with the very text the blocking client gets, so having a reader is not
    // enough.
    auto bounded = broker_connect_with_reader(broker.name(), 1, 10s, true);
    ASSERT_TRUE(whole && unbounded && bounded);
    const std::string text =
        "reactor diagnostics needs a pump-mode brain (Brain::cold_start_pump): a blocking carrier cannot "
        "time out a "
        "peer that accepts the stream and then never answers - its reads do not IGNORE a deadline, they "
        "REFUSE one";
    for (BrokerClient* c : {&*whole, &*unbounded}) {
        auto refused = require_pump_brain(*c, "reactor diagnostics");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), text);
        // The request makes the same check before it waits. No broker answers in this test, so an
        // unbounded wait would hang here.
        EXPECT_FALSE(broker_net_reactor_diag(*c).has_value());
    }
    EXPECT_TRUE(require_pump_brain(*bounded, "reactor diagnostics").has_value());
    auto at = broker_deadline_instant(*bounded);
    ASSERT_TRUE(at);
    // The deadline is 10 s from the moment it is asked for; testing against 9 s leaves a second
    // for the steps between.
    EXPECT_GT(*at, std::chrono::steady_clock::now() + 9s);
}

TEST(BrokerClient, WholeCarrierRefusesADeadlineWithoutReading) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect(broker.name(), 1);
    ASSERT_TRUE(client.has_value());
    broker.accept();
    // The frame is sent before the read, so the refusal cannot come from a lack of data. It also
    // lets the second read prove that the refused one took nothing from the stream.
    broker.send("spawned", Json{{"session_id", 3}});
    auto refused = broker_read_envelope(*client, std::chrono::steady_clock::now() + 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoError::Kind::Unsupported);
    EXPECT_THAT(refused.error().text(),
                ::testing::StartsWith(
                    "brain IPC read deadline cannot be honored on the blocking (Whole) carrier — "));
    EXPECT_THAT(refused.error().text(), HasSubstr("or pass no deadline to read unbounded on purpose"));
    // The frame is still there for an unbounded read.
    auto envelope = broker_read_envelope(*client, std::nullopt);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->kind, "spawned");
}

TEST(BrokerClient, SplitReadsHonourTheDeadlineAndKeepQueuedFrames) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect_with_reader(broker.name(), 1, 200ms, true);
    ASSERT_TRUE(client.has_value());
    broker.accept();
    auto started = std::chrono::steady_clock::now();
    // The client stores its deadline as a duration, 200 ms here, and broker_deadline_instant turns
    // it into a point in time. It must be asked for anew before each read that should get the full
    // span.
    auto timed_out = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(timed_out.error().text(), "brain IPC read deadline elapsed");
    // The bound of 190 ms shows that the read really waited, with a little slack below the 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);

    broker.send("size", Json{{"session_id", 1}, {"rows", 2}, {"cols", 3}});
    // Once the reader has queued it, a deadline already past still returns it.
    std::expected<Envelope, IoError> late = std::unexpected(IoError{});
    // The reader thread queues the frame in its own time, so the loop polls with a deadline one
    // second in the past. TimedOut means it is not queued yet; another error leaves the loop and
    // fails the assertion below. The 5 s limit keeps a lost frame from looping for good.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        late = broker_read_envelope(*client, std::chrono::steady_clock::now() - 1s);
        if (late || late.error().kind != IoError::Kind::TimedOut) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(late.has_value()) << late.error().text();
    EXPECT_EQ(late->kind, "size");
}

TEST(BrokerClient, AWakerEndsAReadAtOnceButNeverHidesAFrame) {
    TempRuntime rt;
    FakeBroker broker;
    // The optional lets the test destroy the client later while the waker is still held.
    std::optional<BrokerClient> client = Connected::split(broker, 30s);
    broker.accept();
    auto wake = broker_waker(*client);
    ASSERT_TRUE(wake);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake();
    });
    const auto started = std::chrono::steady_clock::now();
    auto woken = broker_read_envelope(*client, broker_deadline_instant(*client));
    waker.join();
    ASSERT_FALSE(woken.has_value());
    EXPECT_EQ(woken.error().kind, IoError::Kind::TimedOut);
    // The client's own deadline is 30 s, so an end within 10 s can only be the waker's work.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // A wake with a frame queued gives the frame, and is spent by it.
    broker.send("size", Json{{"session_id", 1}, {"rows", 2}, {"cols", 3}});
    // The pause gives the reader thread time to queue the frame before the wake. If the wake came
    // first, the read could end with TimedOut and no frame.
    std::this_thread::sleep_for(50ms);
    wake();
    auto frame = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->kind, "size");
    auto spent = broker_read_envelope(*client, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(spent.has_value());
    EXPECT_EQ(spent.error().text(), "brain IPC read deadline elapsed");

    // A waker outliving its client does nothing; a Whole client has none.
    client.reset();
    wake();
    auto whole = Connected::whole(broker);
    EXPECT_FALSE(broker_waker(whole));
}

// A Polled client reads on its caller's thread: a deadline that ends halfway
// through a frame keeps the half for the next read, a waker or a readable
// descriptor of the caller's ends the wait early without hiding a frame, and
// the connection's end is reported as such.
TEST(BrokerClient, PolledReadsKeepTheirPlaceAndEndForTheCallersOwnInput) {
    TempRuntime rt;
    FakeBroker broker;
    std::optional<BrokerClient> client;
    {
        auto c = broker_connect_polled(broker.name(), 1, 30s);
        ASSERT_TRUE(c.has_value()) << c.error().text();
        client.emplace(std::move(*c));
    }
    broker.accept();
    // This holds for a Polled client too, so is_split does not tell whether a reader thread
    // exists.
    EXPECT_TRUE(client->is_split());

    auto frame = encode_frame(envelope_new("size", Json{{"session_id", 1}, {"rows", 2}, {"cols", 3}}));
    ASSERT_TRUE(frame.has_value());
    // Half of this frame reaches past the four-byte length prefix into the JSON. If the timed-out
    // read threw those bytes away, the rest would be taken for the start of a new frame and the
    // next read would fail.
    const auto half = frame->size() / 2;
    ASSERT_TRUE(broker.conn().socket().write_all(std::as_bytes(std::span(frame->data(), half)), {}).has_value());
    auto early = broker_read_envelope(*client, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().text(), "brain IPC read deadline elapsed");
    ASSERT_TRUE(broker.conn()
                    .socket()
                    .write_all(std::as_bytes(std::span(frame->data() + half, frame->size() - half)), {})
                    .has_value());
    auto whole = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_EQ(whole->kind, "size");

    // The waker: from another thread, while the read waits.
    auto wake = broker_waker(*client);
    ASSERT_TRUE(wake);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake();
    });
    const auto started = std::chrono::steady_clock::now();
    auto woken = broker_read_envelope(*client, broker_deadline_instant(*client));
    waker.join();
    ASSERT_FALSE(woken.has_value());
    EXPECT_EQ(woken.error().text(), "brain IPC read woken");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(broker_take_readable(*client), false);  // the waker is not the descriptor

    // The caller's descriptor: readable ends the wait, but a frame that is
    // there comes first; -1 stops watching it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The read end of the pipe plays the part of the caller's own input, such as a keyboard.
    ASSERT_TRUE(broker_wake_on_readable(*client, fds[0]));
    ASSERT_EQ(::write(fds[1], "k", 1), 1);
    broker.send("exit", Json{{"session_id", 4}, {"code", 0}});
    // The pipe and the socket should both be ready before the read starts, since that is the case
    // in which the order matters: the frame is given first and the wake is left for the next read.
    std::this_thread::sleep_for(50ms);
    auto first = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->kind, "exit");
    // The byte was already in the pipe, but a read that returned a frame does not report the
    // descriptor.
    EXPECT_EQ(broker_take_readable(*client), false);
    // Nobody has read the byte, so the descriptor is still readable and ends this wait without a
    // frame.
    auto typed = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().text(), "brain IPC read woken");
    // The reader learns the descriptor is readable from the wait, once.
    EXPECT_EQ(broker_take_readable(*client), true);
    EXPECT_EQ(broker_take_readable(*client), false);
    // The byte is still unread and would end the next wait at once. Running to the deadline
    // therefore proves that the descriptor is no longer watched.
    ASSERT_TRUE(broker_wake_on_readable(*client, -1));
    auto unwatched = broker_read_envelope(*client, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(unwatched.has_value());
    EXPECT_EQ(unwatched.error().text(), "brain IPC read deadline elapsed");
    ::close(fds[0]);
    ::close(fds[1]);

    broker.close();
    auto closed = broker_read_envelope(*client, broker_deadline_instant(*client));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, IoError::Kind::UnexpectedEof);
    // Another carrier cannot watch a descriptor.
    auto plain = Connected::whole(broker);
    EXPECT_FALSE(broker_wake_on_readable(plain, 0));
    // An empty optional means the carrier cannot watch at all, as distinct from false, which a
    // Polled client gives when nothing was reported.
    EXPECT_EQ(broker_take_readable(plain), std::nullopt);
}

TEST(BrokerClient, ReaderReportsTheCloseOnceThenTheEndedReader) {
    // The same course is run loud and quiet, and only the text on stderr may differ.
    for (bool quiet : {false, true}) {
        TempRuntime rt;
        FakeBroker broker;
        ::testing::internal::CaptureStderr();
        {
            // The client lives in an inner scope so that it is gone before the captured text is
            // taken. The loud run expects the reader's exit note in that text as well.
            auto client = broker_connect_with_reader(broker.name(), 1, std::nullopt, quiet);
            ASSERT_TRUE(client.has_value());
            broker.accept();
            broker.send("exit", Json{{"session_id", 4}, {"code", 0}});
            broker.close();
            // The exit event was sent before the close, so it has to come out first: a closed
            // connection does not discard frames that arrived earlier.
            auto first = brain_event_loop(*client, std::nullopt);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(std::get<ExitEvent>(*first).session_id, 4u);
            auto closed = broker_read_envelope(*client, std::nullopt);
            ASSERT_FALSE(closed.has_value());
            EXPECT_EQ(closed.error().kind, IoError::Kind::UnexpectedEof);
            // The first read after the close reports the connection's own end. Only later reads
            // get the fixed text about the ended reader, so the two cases can be told apart by
            // message though their kind is the same.
            EXPECT_NE(closed.error().text(), "brain IPC reader thread ended (conn closed)");
            // Asking twice shows that the ended state lasts and is not used up by the first
            // report. The deadline a second ahead does not turn it into a timeout.
            for (int i = 0; i < 2; ++i) {
                auto ended = broker_read_envelope(*client, std::chrono::steady_clock::now() + 1s);
                ASSERT_FALSE(ended.has_value());
                EXPECT_EQ(ended.error().kind, IoError::Kind::UnexpectedEof);
                EXPECT_EQ(ended.error().text(), "brain IPC reader thread ended (conn closed)");
            }
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        if (quiet)
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err, "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
    }
}

TEST(BrokerClient, DroppingASplitClientEndsTheConnection) {
    TempRuntime rt;
    FakeBroker broker;
    {
        auto client = broker_connect_with_reader(broker.name(), 1, 1s, true);
        ASSERT_TRUE(client.has_value());
        broker.accept();
    }
    // If the reader kept the connection open after its client was gone, this read would run into
    // its 2 s deadline and fail with another kind than end of stream.
    auto after = read_frame(broker.conn(), std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, IoError::Kind::UnexpectedEof);

    // Overwriting it with a new client does the same for the old connection.
    auto first = broker_connect_with_reader(broker.name(), 1, 1s, true);
    ASSERT_TRUE(first.has_value());
    broker.accept();
    // The second connection is deliberately not accepted, so broker.conn() still means the first
    // one when it is read after the overwrite.
    auto second = broker_connect(broker.name(), 2);
    ASSERT_TRUE(second.has_value());
    *first = std::move(*second);
    EXPECT_FALSE(first->is_split());
    after = read_frame(broker.conn(), std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, IoError::Kind::UnexpectedEof);
}

// ---- The numbering rules, fed envelope by envelope -------------------------------

struct Step {
    std::string kind;
    Json payload;
    // "deliver", "drop", or the error text.
    std::string outcome;
};

Json output(std::uint64_t session, std::uint64_t seq, bool sync = false, std::string_view bytes = "x") {
    Json j{{"session_id", session}, {"seq", seq}, {"data_b64", proto::b64_encode(bytes)}};
    // The field is written only when true, so the other rows also cover a chunk that leaves it
    // out.
    if (sync) j["sync"] = true;
    return j;
}
Json data(std::uint64_t stream, std::uint64_t seq) {
    return Json{{"stream_id", stream}, {"seq", seq}, {"data_b64", "eA=="}};
}
Json presence(std::uint64_t seq) {
    return Json{{"seq", seq}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", "ab"}};
}

// Feeds the steps to one client in order, so each outcome depends on the counters left by the
// steps before it. The nested result is read in three ways: a message means deliver, an empty
// optional means drop, and an error must be InvalidData with exactly the expected text. A failed
// ASSERT leaves this function only, and the calling test goes on.
void run_steps(BrokerClient& client, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        auto got = brain_accept_envelope(client, envelope_new(s.kind, s.payload));
        if (s.outcome == "deliver") {
            ASSERT_TRUE(got.has_value()) << "step " << i << ": " << got.error().text();
            EXPECT_TRUE(got->has_value()) << "step " << i;
        } else if (s.outcome == "drop") {
            ASSERT_TRUE(got.has_value()) << "step " << i << ": " << got.error().text();
            EXPECT_FALSE(got->has_value()) << "step " << i;
        } else {
            ASSERT_FALSE(got.has_value()) << "step " << i;
            EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
            EXPECT_EQ(got.error().text(), s.outcome) << "step " << i;
        }
    }
}

class Numbering : public ::testing::Test {
  protected:
    // Members are built in the order written: the runtime has to exist before the broker binds,
    // and the client's initializer needs the broker's name.
    TempRuntime rt;
    FakeBroker broker;
    BrokerClient client = Connected::whole(broker);
};

TEST_F(Numbering, SingleSessionOutput) {
    // With no per-session entries, a single counter is used. Chunk 0 moves it to 1 and chunk 1 to
    // 2; chunk 3 is then refused and leaves it at 2. The same 3 marked as sync is taken and moves
    // it to 4, so 2 is old and 4 brings it to 5.
    run_steps(client, {
                          {"output", output(1, 0), "deliver"},
                          {"output", output(1, 0), "drop"},
                          {"output", output(1, 1), "deliver"},
                          {"output", output(1, 3), "output gap: got seq 3 want 2"},
                          {"output", output(1, 3, true), "deliver"},  // a repaint may jump
                          {"output", output(1, 2), "drop"},
                          {"output", output(1, 4), "deliver"},
                      });
    EXPECT_EQ(output_seq(client), 5u);
}

TEST_F(Numbering, ResyncTakesTheFirstOutputWhateverItsNumber) {
    client.output_seq = 0;
    client.output_resync = true;
    // The first chunk sets the baseline instead of being measured against 0: 41 is taken and 42
    // comes due. The flag clears itself with that chunk; otherwise 43 would be accepted as well.
    run_steps(client, {{"output", output(1, 41), "deliver"},
                       {"output", output(1, 43), "output gap: got seq 43 want 42"}});
    EXPECT_FALSE(client.output_resync);
}

TEST_F(Numbering, PerSessionOutputAcceptsForwardJumps) {
    // One entry in the map is enough to switch the client to per-session numbering, where a jump
    // ahead is no error. Chunk 1000 against an expected 0 sets the entry to 1001, so 999 and 1000
    // are dropped. Session 9 gets its entry from its first chunk, 7, and expects 8 next.
    client.output_seqs[5] = 0;
    run_steps(client,
              {
                  {"output", output(5, 1000), "deliver"},
                  {"output", output(5, 999), "drop"},
                  {"output", output(5, 1000), "drop"},
                  {"output", output(9, 7), "deliver"},  // a session without an entry starts where it is
                  {"output", output(9, 6), "drop"},
              });
    EXPECT_EQ(client.output_seqs.at(5), 1001u);
    EXPECT_EQ(client.output_seqs.at(9), 8u);
    // The single counter is not touched while sessions are counted one by one.
    EXPECT_EQ(output_seq(client), 0u);
}

TEST_F(Numbering, StreamDataAndEof) {
    // Stream 2 starts with an expectation and stream 1 without. Stream 1 takes 40 as its start and
    // refuses 42 while 41 is due; stream 2 drops 4, takes 5 and moves to 6. The end notice names
    // 9, yet it is delivered and leaves that counter at 6.
    client.stream_seqs[2] = 5;
    run_steps(client, {
                          {"net-stream-data", data(1, 40), "deliver"},  // never subscribed: its own baseline
                          {"net-stream-data", data(1, 40), "drop"},
                          {"net-stream-data", data(1, 42), "stream 1 gap: got seq 42 want 41"},
                          {"net-stream-data", data(2, 4), "drop"},
                          {"net-stream-data", data(2, 5), "deliver"},
                          {"net-stream-eof", Json{{"stream_id", 2}, {"next_seq", 9}}, "deliver"},
                      });
    EXPECT_EQ(client.stream_seqs.at(1), 41u);
    EXPECT_EQ(client.stream_seqs.at(2), 6u);
}

TEST_F(Numbering, Presence) {
    // The first event sets the baseline: after 10 the client expects 11. The refused 12 does not
    // move it, so 11 is still accepted afterwards and the next number becomes 12.
    run_steps(client, {
                          {"net-presence-event", presence(10), "deliver"},
                          {"net-presence-event", presence(10), "drop"},
                          {"net-presence-event", presence(12), "presence gap: got seq 12 want 11"},
                          {"net-presence-event", presence(11), "deliver"},
                      });
    EXPECT_EQ(client.presence_seq, 12u);
}

TEST_F(Numbering, BadPayloadsAndBadBase64) {
    // Both errors name the field at fault. The second has the right type but the wrong range,
    // since 70000 is above the u16 limit of 65535.
    run_steps(client, {
                          {"spawned", Json{{"pid", 3}}, "missing field `session_id`"},
                          {"size", Json{{"session_id", 1}, {"rows", 70000}, {"cols", 1}},
                           "field `rows`: expected u16"},
                      });
    // The counter has moved before the bytes are found bad.
    auto bad = brain_accept_envelope(
        client, envelope_new("output", Json{{"session_id", 1}, {"seq", 0}, {"data_b64", "e"}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
    // Number 0 is now used up, so a corrected copy sent under the same number would be dropped as
    // a repeat.
    EXPECT_EQ(output_seq(client), 1u);
}

TEST_F(Numbering, MessagesCarryTheirRecordsAndUnknownWordsComeBackWhole) {
    auto out = brain_accept_envelope(client, envelope_new("output", output(3, 0, false, "hi\x01")));
    ASSERT_TRUE(out && *out);
    const auto& o = std::get<OutputMsg>(**out);
    EXPECT_EQ(o.session_id, 3u);
    EXPECT_EQ(o.bytes, "hi\x01");

    // These words come back as OtherMsg with the payload untouched instead of as errors. "Spawned"
    // differs from the known "spawned" only in its capital letter, so the match is case-sensitive.
    for (std::string kind : {"hello", "Spawned", "net-stream-opener-reply"}) {
        auto other = brain_accept_envelope(client, envelope_new(kind, Json{{"a", 1}}));
        ASSERT_TRUE(other && *other) << kind;
        const auto& e = std::get<OtherMsg>(**other).envelope;
        EXPECT_EQ(e.kind, kind);
        EXPECT_EQ(e.payload, (Json{{"a", 1}}));
    }
    EXPECT_EQ(output_seq(client), 1u);

    // The payload is a bare string where other kinds carry an object; this kind is recognised by
    // its word alone.
    auto submitted = brain_accept_envelope(client, envelope_new("net-dial-submitted", "anything"));
    ASSERT_TRUE(submitted && *submitted);
    EXPECT_TRUE(std::holds_alternative<NetDialSubmitted>(**submitted));
    auto evicted = brain_accept_envelope(client, envelope_new("viewer_evicted", Json{{"session_id", 2}}));
    ASSERT_TRUE(evicted && *evicted);
    EXPECT_EQ(std::get<ViewerEvictedEvent>(**evicted).session_id, 2u);
}

TEST(BrokerClient, EventLoopSkipsDuplicatesAndDeliversInOrder) {
    TempRuntime rt;
    FakeBroker broker;
    auto client = broker_connect_with_reader(broker.name(), 1, 2s, true);
    ASSERT_TRUE(client.has_value());
    broker.accept();
    broker.send("output", output(1, 0, false, "a"));
    broker.send("output", output(1, 0, false, "a"));
    broker.send("size", Json{{"session_id", 1}, {"rows", 24}, {"cols", 80}});
    broker.send("output", output(1, 1, false, "b"));
    broker.send("exit", Json{{"session_id", 1}, {"code", nullptr}});
    // One point in time bounds all four reads together, rather than allowing 2 s for each.
    auto at = broker_deadline_instant(*client);
    std::vector<std::size_t> order;
    // Five envelopes were sent but four messages are expected: the repeated chunk is skipped
    // inside the loop, which reads on to the next envelope instead of returning something empty.
    for (int i = 0; i < 4; ++i) {
        auto msg = brain_event_loop(*client, at);
        ASSERT_TRUE(msg.has_value()) << msg.error().text();
        order.push_back(msg->index());
    }
    // The variant's index tells which type arrived, so building the expected list from default
    // values is enough.
    const std::vector<std::size_t> want{InboundMsg(OutputMsg{}).index(), InboundMsg(SizeEvent{}).index(),
                                        InboundMsg(OutputMsg{}).index(), InboundMsg(ExitEvent{}).index()};
    EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace vyn::wire

namespace vyn::wire {
namespace {

void send_bytes(const Stream& s, std::string_view bytes) {
    ASSERT_TRUE(s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {}).has_value());
}

// Binary frames are asked for only by a reader that takes them; a Polled
// client's takes a live chunk that came binary under the same numbering as
// "output" (a repeat discarded, a gap refused), and gives it as "output" to
// a wait for an envelope. Keys never come from a broker.
TEST(BrokerClient, APolledClientAsksForBinaryFramesAndNumbersTheirChunksAsOutput) {
    TempRuntime rt;
    {
        FakeBroker broker("vyn-daemon-broker-00000000000000bc.sock");
        auto split = Connected::split(broker, 5s);
        broker.accept();
        ASSERT_TRUE(broker_subscribe_as(split, SubscribeReq{3, 5, AttachIntent::Control, {}, 0, {}, false, true}));
        EXPECT_FALSE(broker.next().payload.contains("binary")) << "a Split reader would refuse them";
    }
    FakeBroker broker;
    auto c = broker_connect_polled(broker.name(), 1, 30s);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    BrokerClient client = std::move(*c);
    broker.accept();
    // The same request goes out through both clients, but only the Polled one adds the field, so
    // the client's way of reading decides it and not the caller.
    ASSERT_TRUE(broker_subscribe_as(client, SubscribeReq{3, 5, AttachIntent::Control, {}, 0, {}, false, true}));
    EXPECT_EQ(broker.next().payload["binary"], true);

    // Three frames go in one write, with a repeat of 5 in the middle that must vanish without a
    // gap. The last holds a zero byte, hence the explicit length of 3: a plain literal would end
    // at the zero.
    send_bytes(broker.conn(), binary_frame_encode(BinaryKind::Output, 3, 5, "a") +
                                  binary_frame_encode(BinaryKind::Output, 3, 5, "a") +
                                  binary_frame_encode(BinaryKind::Output, 3, 6, std::string("b\0c", 3)));
    const std::vector<std::pair<std::uint64_t, std::string>> chunks{{5, "a"}, {6, std::string("b\0c", 3)}};
    for (const auto& [seq, bytes] : chunks) {
        auto msg = brain_event_loop(client, broker_deadline_instant(client));
        ASSERT_TRUE(msg.has_value()) << msg.error().text();
        auto* output = std::get_if<OutputMsg>(&*msg);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->session_id, 3u);
        EXPECT_EQ(output->seq, seq);
        EXPECT_EQ(output->bytes, bytes);
    }
    // A wait for an envelope gets the chunk as the "output" it stands for.
    send_bytes(broker.conn(), binary_frame_encode(BinaryKind::Output, 3, 7, "d"));
    auto envelope = broker_read_envelope(client, broker_deadline_instant(client));
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    EXPECT_EQ(envelope->kind, "output");
    // The raw byte is encoded again here, so code that waits for an envelope sees the same fields
    // whichever form the chunk came in.
    EXPECT_EQ(envelope->payload["data_b64"], proto::b64_encode("d"));
    EXPECT_EQ(envelope->payload["seq"], 7);

    send_bytes(broker.conn(), binary_frame_encode(BinaryKind::Output, 3, 9, "gap"));
    auto gap = brain_event_loop(client, broker_deadline_instant(client));
    ASSERT_FALSE(gap.has_value());
    // Chunk 7 was handed out by broker_read_envelope, which does not count what it returns. The
    // numbering is applied in the event loop, which last took 6 and so still wants 7.
    EXPECT_EQ(gap.error().text(), "output gap: got seq 9 want 7");

    // The refused gap leaves the stream in step, so this next frame is read whole and turned down
    // for its kind, not its number.
    send_bytes(broker.conn(), binary_frame_encode(BinaryKind::Keys, 3, 0, "k"));
    auto keys = brain_event_loop(client, broker_deadline_instant(client));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().text(), "a binary frame of keys from the broker");
}

}  // namespace
}  // namespace vyn::wire
