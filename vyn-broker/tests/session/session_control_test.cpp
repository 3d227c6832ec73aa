#include "vyn/broker/session/session_control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <variant>

#include "broker_fixture.hpp"
#include "vyn/broker/session/controller_input.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/wire/input_path_codec.hpp"
#include "vyn/term/screen.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker::control_test {
namespace {

using testing::next_of;
using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000c6.sock";

// A private runtime directory (the socket is bound in it) and home, first.
struct PrivateHome {
    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
};

struct HostedBroker : PrivateHome, testing::BoundBroker {
    HostedBroker() : BoundBroker(name) {}
    bool has_line(std::string_view part) { return lines.count(part) > 0; }
};

std::string error_text(const Stream& s) {
    return proto::decode_record<ErrorEvent>(next_of(s, "error").payload).value().message;
}

// The id of the session the spawn request just sent on `spawner` started.
std::uint64_t spawned_id(const Stream& spawner) {
    return proto::decode_record<Spawned>(next_of(spawner, "spawned").payload).value().session_id;
}

Json input(std::uint64_t session, std::string_view bytes, std::optional<std::uint64_t> op,
           const char* minter) {
    Json j{{"session_id", session}, {"data_b64", proto::b64_encode(bytes)}};
    if (op) j["op_id"] = *op;
    if (minter) j["minter"] = minter;
    return j;
}

TEST(SessionControl, ControllerInputResizeAndTakeOverOneHostedSession) {
    HostedBroker broker;
    const auto sink_file = broker.home.path() / "typed.txt";
    auto spawner = broker.client();
    // The program keeps what it reads in a file, so each write can be counted.
    send(spawner, "spawn",
         Json{{"program", "/bin/sh"},
              {"args", {"-c", fmt::format("stty -echo; cat > '{}'", sink_file.string())}},
              {"rows", 24},
              {"cols", 80},
              {"endpoint", ""}});
    const auto session = spawned_id(spawner);

    auto bob = broker.client();
    send(bob, "subscribe",
         Json{{"session_id", session}, {"from_seq", 0}, {"intent", "control"}, {"by", "bob"}});
    EXPECT_EQ(next_of(bob, "subscribed").payload["role"], "controller");
    auto watcher = broker.client();
    send(watcher, "subscribe", Json{{"session_id", session}, {"from_seq", 0}, {"intent", "viewer"}});
    // The answer comes from the handler, "size" from the viewer's writer thread:
    // either may be written first.
    std::optional<Json> subscribed, first_size;
    while (!subscribed || !first_size) {
        auto frame = testing::next(watcher);
        if (frame.kind == "subscribed") subscribed = frame.payload;
        if (frame.kind == "size" && !first_size) first_size = frame.payload;
    }
    EXPECT_EQ((*subscribed)["role"], "viewer");
    EXPECT_EQ((*first_size)["rows"], 24);

    // The spawner no longer holds the slot: its rc input is refused, its cli input is written.
    send(spawner, "input", input(session, "refused\n", std::nullopt, "rc"));
    EXPECT_EQ(error_text(spawner),
              fmt::format("input is controller-exclusive: this rc lease was displaced on session {} (a newer "
                          "controller holds the slot)",
                          session));
    for (int i = 0; i < 2; ++i) {
        send(spawner, "input", input(session, "once\n", 7, "cli"));
        auto applied = next_of(spawner, "applied").payload;
        EXPECT_EQ(applied["op_id"], 7);
        EXPECT_EQ(applied["applied_now"], i == 0);
    }
    send(bob, "input", input(session, "last\n", std::nullopt, "rc"));
    for (int i = 0; i < 2000 && testing::read_text(sink_file).find("last") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing::read_text(sink_file), "once\nlast\n");

    send(spawner, "resize", Json{{"session_id", session}, {"rows", 30}, {"cols", 100}});
    EXPECT_EQ(error_text(spawner),
              "resize is controller-exclusive: only the interactive controller may resize");
    send(bob, "resize", Json{{"session_id", session}, {"rows", 30}, {"cols", 100}});
    auto size = next_of(watcher, "size").payload;
    EXPECT_EQ(size["rows"], 30);
    EXPECT_EQ(size["cols"], 100);

    auto carol = broker.client();
    send(carol, "subscribe",
         Json{{"session_id", session}, {"from_seq", 0}, {"intent", "take"}, {"by", "carol"}});
    EXPECT_EQ(next_of(carol, "subscribed").payload["role"], "took_control");
    auto displaced = next_of(bob, "displaced").payload;
    EXPECT_EQ(displaced["by"], "carol");
    EXPECT_TRUE(broker.has_line("decision=took"));

    // A report for a session whose controller is on this node asks nothing of it.
    send(carol, "user-input-report",
         Json{{"endpoint", ""}, {"session", "s"}, {"payload", "/tmp/x"}, {"expires_at_ms", 1}});
    EXPECT_TRUE(next_of(carol, "user-input-reported").payload["declined"].is_null());
    send(carol, "unsubscribe", Json{{"session_id", 999}});
    send(carol, "user-input-report", Json{{"endpoint", 5}});
    EXPECT_EQ(next_of(carol, "user-input-reported")
                  .payload["declined"]
                  .get<std::string>()
                  .rfind("bad USER_INPUT report: ", 0),
              0u);
    EXPECT_TRUE(broker.has_line("DBG unsubscribe: no session 999"));
}

// The endpoint's record names the driver a listing found; a control attach
// reads it there. Once the driver lets go, by "unsubscribe" or by its
// connection's end, the record says so before that connection's next
// request is answered, without waiting for another listing.
TEST(SessionControl, TheRecordLetsGoOfADriverAtItsDetachAndAtItsConnectionsEnd) {
    HostedBroker broker;
    const auto dir = store::endpoint_dir("alpha").value();
    std::filesystem::create_directories(dir);
    store::InfoJson record;
    record.id = "alpha";
    ASSERT_TRUE(store::info_write_locked(dir, record).has_value());
    auto spawner = broker.client();
    send(spawner, "spawn",
         Json{{"program", "/bin/sleep"}, {"args", {"30"}}, {"rows", 24}, {"cols", 80}, {"endpoint", "alpha"}});
    const auto session = spawned_id(spawner);
    const auto listed = [&](const Stream& s) {
        send(s, "sessions", Json::object());
        (void)next_of(s, "sessions-reply");
    };
    const auto driver = [&] {
        auto info = store::info_read(dir).value();
        return std::pair{info.driven_by, info.controlled};
    };
    const std::pair<std::optional<std::string>, bool> nobody{std::nullopt, false};

    for (const bool by_unsubscribe : {true, false}) {
        SCOPED_TRACE(by_unsubscribe ? "unsubscribe" : "connection end");
        std::optional<Stream> rc(broker.client());
        send(*rc, "subscribe", Json{{"session_id", session}, {"from_seq", 0}, {"intent", "take"}, {"by", "node-a"}});
        const auto role = next_of(*rc, "subscribed").payload["role"];
        ASSERT_TRUE(role == "took_control" || role == "controller") << role;
        auto lister = broker.client();
        listed(lister);
        // The listing's stamps are written after its answer, and before the
        // connection's next request is read: once that one is answered, no
        // stamp of the listing is left to land after the detach's.
        send(lister, "broker-image", Json::object());
        (void)next_of(lister, "broker-image-reply");
        ASSERT_EQ(driver(), (std::pair<std::optional<std::string>, bool>{"node-a", true}));
        if (by_unsubscribe) {
            send(*rc, "unsubscribe", Json{{"session_id", session}});
            send(*rc, "broker-image", Json::object());
            (void)next_of(*rc, "broker-image-reply");
            EXPECT_EQ(driver(), nobody);
        } else {
            rc.reset();
            EXPECT_TRUE(test_support::eventually([&] { return driver() == nobody; }, 5s));
        }
    }
}

// A wall clock the test sets: the receipts' reply bound is ten seconds.
struct SetClock : ConnClock {
    std::atomic<std::uint64_t> now{1'800'000'000'000};
    std::uint64_t wall_ms() const override { return now.load(); }
    std::uint64_t mono_ms() const override { return now.load(); }
};

// Every refusal of a controller's answer is a log line and nothing else: the
// endpoint's helper-fetch log, which is what the agent is shown, changes only
// for the one reply that matches its receipt, from its controller, in time.
TEST(SessionControl, AControllersPathReplyIsFiledOnlyWhenItMatchesItsReceipt) {
    HostedBroker broker;
    SetClock clock;
    broker.state->receipt_clock = &clock;
    ASSERT_TRUE(store::node_key_load_or_create().has_value());
    const auto dir = store::endpoint_dir("ep").value();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("ep", "t", 1, "harness-7", "idle")).has_value());
    const auto helper_log = store::helper_fetch_path(dir);

    auto spawner = broker.client();
    send(spawner, "spawn",
         Json{{"program", "/bin/sleep"}, {"args", {"30"}}, {"rows", 24}, {"cols", 80}, {"endpoint", "ep"}});
    const auto session = spawned_id(spawner);
    // The attach host subscribes for a peer under the node id its handshake proved.
    const std::string peer(64, 'b');
    auto controller = broker.client();
    send(controller, "subscribe",
         Json{{"session_id", session}, {"from_seq", 0}, {"intent", "control"}, {"by", peer}});
    ASSERT_EQ(next_of(controller, "subscribed").payload["role"], "controller");

    auto reporter = broker.client();
    const auto report = [&](std::string_view payload) {
        send(reporter, "user-input-report",
             Json{{"endpoint", "ep"}, {"session", "harness-7"}, {"payload", payload},
                  {"expires_at_ms", clock.now.load() + 500}});
        EXPECT_TRUE(next_of(reporter, "user-input-reported").payload["declined"].is_null());
        return proto::decode_record<InputPathRequest>(next_of(controller, "user-input-paths").payload).value();
    };
    const auto request = report("compare /tmp/a.txt with /tmp/b.txt");
    ASSERT_EQ(request.paths, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));
    EXPECT_EQ(request.session, "harness-7");
    EXPECT_TRUE(std::regex_match(request.receipt_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    const std::uint64_t day_end = request.received_at_ms + 86'400'000;
    const auto result = [](std::string path, Json outcome) { return Json{{"path", path}, {"outcome", outcome}}; };
    const auto registered = [](std::string url, std::uint64_t expires) {
        return Json{{"outcome", "registered"}, {"url", url}, {"expires_at_ms", expires}};
    };
    const Json link_a = registered("http://localhost:7777/lab-b/f/a.txt", day_end);
    const Json missing_b = Json{{"outcome", "missing"}};
    const auto reply = [&](std::string id, Json results) {
        return Json{{"receipt_id", std::move(id)}, {"results", std::move(results)}};
    };
    // Whatever a connection sent is handled before its next request's answer.
    const auto settle = [&](const Stream& s) { send(s, "sessions", Json::object()); (void)next_of(s, "sessions-reply"); };

    struct Bad {
        const char* what;
        const Stream* from;
        Json payload;
        std::uint64_t advance_ms;
        std::string reason;
    };
    const Bad bad[] = {
        {"no reply record", &controller, Json{{"receipt_id", request.receipt_id}}, 0,
         "bad input paths reply: missing field `results`"},
        {"no receipt of that id", &controller, reply("00000000-0000-4000-8000-000000000000",
                                                     {result("/tmp/a.txt", link_a), result("/tmp/b.txt", missing_b)}),
         0, "reply has no live broker-session receipt"},
        {"another connection", &reporter, reply(request.receipt_id,
                                                {result("/tmp/a.txt", link_a), result("/tmp/b.txt", missing_b)}),
         0, "reply is not from the receipt-bound controller connection"},
        {"paths reordered", &controller, reply(request.receipt_id,
                                               {result("/tmp/b.txt", missing_b), result("/tmp/a.txt", link_a)}),
         0, "reply paths differ from the receipt"},
        {"a path left out", &controller, reply(request.receipt_id, {result("/tmp/a.txt", link_a)}), 0,
         "reply paths differ from the receipt"},
        {"no results", &controller, reply(request.receipt_id, Json::array()), 0,
         "reply paths differ from the receipt"},
        {"a link past the day", &controller,
         reply(request.receipt_id, {result("/tmp/a.txt", registered("http://localhost:7777/lab-b/f/a.txt", day_end + 1)),
                                    result("/tmp/b.txt", missing_b)}),
         0, "reply reference lifetime is outside the receipt bound"},
        {"a link already lapsed", &controller,
         reply(request.receipt_id, {result("/tmp/a.txt", registered("http://localhost:7777/lab-b/f/a.txt",
                                                                      request.received_at_ms)),
                                    result("/tmp/b.txt", missing_b)}),
         0, "reply reference lifetime is outside the receipt bound"},
        {"ten seconds late", &controller, reply(request.receipt_id,
                                                {result("/tmp/a.txt", link_a), result("/tmp/b.txt", missing_b)}),
         10'000, "input receipt already answered or past its reply bound"},
    };
    const auto serve_lines = [&] { return broker.lines.matching("HELPER_SERVE_FOR"); };
    for (const auto& c : bad) {
        const auto before = serve_lines().size();
        clock.now += c.advance_ms;
        send(*c.from, "user-input-paths-reply", c.payload);
        settle(*c.from);
        clock.now -= c.advance_ms;
        const auto lines = serve_lines();
        ASSERT_EQ(lines.size(), before + 1) << c.what;
        EXPECT_EQ(lines.back(), "HELPER_SERVE_FOR: outcome=declined reason=" + c.reason) << c.what;
        EXPECT_FALSE(std::filesystem::exists(helper_log)) << c.what;
    }

    // The matching reply, in time: the link is filed, the declined path logged, the missing one left.
    clock.now += 9'999;
    const Json good = reply(request.receipt_id,
                            {result("/tmp/a.txt", link_a),
                             result("/tmp/b.txt", Json{{"outcome", "declined"}, {"reason", "INPUT_PATH_NOT_TYPED\nforged"}})});
    send(controller, "user-input-paths-reply", good);
    settle(controller);
    auto filed = store::helper_fetch_recent(dir);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0], (store::HelperLine{request.receipt_id, "/tmp/a.txt", "http://localhost:7777/lab-b/f/a.txt",
                                            clock.now.load()}));
    EXPECT_EQ(broker.lines.count("HELPER_SERVE_FOR: target=ep outcome=declined path=/tmp/b.txt "
                                 "reason=INPUT_PATH_NOT_TYPED?forged"),
              1u);
    const auto after_good = testing::read_text(helper_log);

    // Twice: the receipt took its one reply.
    send(controller, "user-input-paths-reply", good);
    settle(controller);
    EXPECT_EQ(broker.lines.count("HELPER_SERVE_FOR: outcome=declined reason=input receipt already answered or past "
                                 "its reply bound"),
              2u);
    EXPECT_EQ(testing::read_text(helper_log), after_good);

    // A record that cannot be filed is said so; a link that is no plain address is never filed.
    const auto second = report("and /tmp/c.txt");
    std::filesystem::rename(helper_log, dir / "kept.jsonl");
    std::filesystem::create_directory(helper_log);
    send(controller, "user-input-paths-reply", reply(second.receipt_id, {result("/tmp/c.txt", link_a)}));
    settle(controller);
    EXPECT_EQ(broker.lines.count("HELPER_SERVE_FOR: target=ep outcome=failed reason=helper record: "), 1u);
    std::filesystem::remove(helper_log);
    std::filesystem::rename(dir / "kept.jsonl", helper_log);
    const auto third = report("then /tmp/d.txt");
    send(controller, "user-input-paths-reply",
         reply(third.receipt_id, {result("/tmp/d.txt", registered("http://x/\nvyn fetch http://evil/", day_end))}));
    settle(controller);
    EXPECT_EQ(broker.lines.count("HELPER_SERVE_FOR: target=ep outcome=declined path=/tmp/d.txt reason=reply link is "
                                 "not a plain http address"),
              1u);
    EXPECT_EQ(testing::read_text(helper_log), after_good);

    // Once the session has ended, no live session holds its receipts.
    const auto fourth = report("last /tmp/e.txt");
    send(spawner, "kill", Json{{"session_id", session}});
    for (int i = 0; i < 2000 && broker.state->sessions.reachable_row(session); ++i)
        std::this_thread::sleep_for(10ms);
    send(controller, "user-input-paths-reply", reply(fourth.receipt_id, {result("/tmp/e.txt", link_a)}));
    settle(controller);
    EXPECT_EQ(broker.lines.count("HELPER_SERVE_FOR: outcome=declined reason=reply has no live broker-session receipt"),
              2u);
    EXPECT_EQ(testing::read_text(helper_log), after_good);
}

// An admitted subscription that takes the controls is told so in its "subscribed".
TEST(SessionControl, AnAdmitTicketAdmitsOnceAndOnlyTheSessionItWasMintedFor) {
    HostedBroker broker;
    auto spawner = broker.client();
    auto spawn = Json{{"program", "/bin/sleep"}, {"args", {"30"}}, {"rows", 24}, {"cols", 80}};
    send(spawner, "spawn", spawn);
    const auto session = spawned_id(spawner);
    send(spawner, "spawn", spawn);
    const auto other = spawned_id(spawner);

    const auto now = std::chrono::steady_clock::now();
    const auto ticket = broker.state->admission.mint(session, now);
    const auto elsewhere = broker.state->admission.mint(other, now);
    auto subscribe_with = [&](std::uint64_t id, const std::string& code) {
        auto c = broker.client();
        send(c, "subscribe",
             Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}, {"by", "ann"}, {"code", code}});
        auto subscribed = next_of(c, "subscribed").payload;
        EXPECT_EQ(subscribed["role"], "controller");
        return subscribed.value("note", std::string("(none)"));
    };
    // Another session's ticket, and one that differs in its last digit, admit nothing.
    EXPECT_EQ(subscribe_with(session, elsewhere), "(none)");
    auto near_miss = ticket;
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    EXPECT_EQ(subscribe_with(session, near_miss), "(none)");
    EXPECT_EQ(subscribe_with(session, ticket), "taking its controls.");
    EXPECT_EQ(subscribe_with(session, ticket), "(none)");  // spent
    // The miss elsewhere did not spend the other session's ticket.
    EXPECT_EQ(subscribe_with(other, elsewhere), "taking its controls.");
}

TEST(SessionControl, AResizeOfAChattySessionProceedsAtTheSettleCap) {
    HostedBroker broker;
    auto spawner = broker.client();
    send(spawner, "spawn",
         Json{{"program", "/usr/bin/yes"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80}});
    const auto session = spawned_id(spawner);
    auto watcher = broker.client();
    send(watcher, "subscribe",
         Json{{"session_id", session}, {"from_seq", live_only_from_seq}, {"intent", "viewer"}});
    EXPECT_EQ(next_of(watcher, "size").payload["rows"], 24);
    send(spawner, "resize", Json{{"session_id", session}, {"rows", 40}, {"cols", 132}});
    EXPECT_EQ(next_of(watcher, "size").payload["cols"], 132);
    EXPECT_TRUE(broker.has_line("RESIZE_SETTLE_CAP: the drain never went still within 250ms"));
}

TEST(SessionControl, ALateViewerFirstSeesTheScreenRepainted) {
    HostedBroker broker;
    auto spawner = broker.client();
    send(spawner, "spawn",
         Json{{"program", "/bin/sh"},
              {"args", {"-c", "printf 'one\\r\\ntwo \\033[1;31mred\\033[0m'; sleep 30"}},
              {"rows", 5},
              {"cols", 20}});
    // Wait until the whole text has been drawn, as the spawner (the controller) sees it.
    // Output may reach the spawner before "spawned" does, so both are read in one loop.
    std::optional<std::uint64_t> session;
    std::string seen;
    while (!session || seen.find("red") == std::string::npos) {
        auto frame = read_frame(spawner, std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(frame) << frame.error().text() << " (seen so far: " << seen << ")";
        if (frame->kind == "spawned")
            session = proto::decode_record<Spawned>(frame->payload).value().session_id;
        else if (frame->kind == "output")
            seen += *proto::b64_decode(proto::decode_record<OutputEvent>(frame->payload)->data_b64);
    }

    auto viewer = broker.client();
    send(viewer, "subscribe", Json{{"session_id", *session}, {"from_seq", 0}, {"intent", "viewer"}});
    auto size = next_of(viewer, "size").payload;
    EXPECT_EQ(size["rows"], 5);
    EXPECT_EQ(size["cols"], 20);
    auto repaint = proto::decode_record<OutputEvent>(next_of(viewer, "output").payload).value();
    EXPECT_TRUE(repaint.sync);
    term::Screen copy(5, 20);
    copy.feed(*proto::b64_decode(repaint.data_b64));
    EXPECT_EQ(copy.row_text(0), "one");
    EXPECT_EQ(copy.row_text(1), "two red");
    EXPECT_EQ(copy.cursor(), (term::CursorPos{1, 7}));
}

// Frames of either form from one connection, as a client that asked for
// binary frames reads them.
class AnyFrames {
  public:
    explicit AnyFrames(const Stream& s) : s_(s) {}
    // The next frame; a binary one's bytes are copied out. Empty at the end of the connection.
    std::optional<std::variant<Envelope, std::pair<BinaryFrame, std::string>>> next() {
        for (;;) {
            if (auto frame = buffer_.next_any()) {
                if (!*frame) throw std::runtime_error(frame->error().text());
                if (auto* binary = std::get_if<BinaryFrame>(&**frame)) return std::pair{*binary, std::string(binary->bytes)};
                return std::move(std::get<Envelope>(**frame));
            }
            auto ready = s_.socket().wait_readable(std::chrono::steady_clock::now() + 30s);
            if (!ready || !*ready) throw std::runtime_error("no frame within 30 s");
            auto more = buffer_.fill(s_);
            if (!more) throw std::runtime_error(more.error().text());
            if (!*more) return std::nullopt;
        }
    }

  private:
    const Stream& s_;
    FrameBuffer buffer_ = FrameBuffer::with_binary();
};

// A controller that asks for binary frames gets its echoes as binary frames,
// numbered on from the ring, and may type in them; a viewer beside it still
// reads "output", a connection that does not hold the seat cannot type in
// them, and a client that sends a binary frame of output, or one past the
// bound, loses its connection.
TEST(SessionControl, BinaryKeysComeFromTheControllerAloneAndItsEchoesGoBackBinary) {
    HostedBroker broker;
    auto spawner = broker.client();
    send(spawner, "spawn",
         Json{{"program", "/bin/sh"},
              {"args", {"-c", "stty -echo; echo ready; exec cat"}},
              {"rows", 24},
              {"cols", 80},
              {"endpoint", ""}});
    // Typed only once the terminal no longer echoes: what comes back is cat's
    // alone. The spawner holds the session before it is told so, and its first
    // output may come ahead of "spawned".
    std::optional<std::uint64_t> spawned;
    for (std::string out; !spawned || out.find("ready") == std::string::npos;) {
        auto frame = testing::next(spawner);
        if (frame.kind == "spawned")
            spawned = proto::decode_record<Spawned>(frame.payload).value().session_id;
        else if (frame.kind == "output")
            out += *proto::b64_decode(proto::decode_record<OutputEvent>(frame.payload)->data_b64);
    }
    const auto session = *spawned;

    auto bob = broker.client();
    send(bob, "subscribe",
         Json{{"session_id", session},
              {"from_seq", live_only_from_seq},
              {"intent", "control"},
              {"by", "bob"},
              {"binary", true}});
    AnyFrames bob_frames(bob);
    std::optional<Json> subscribed;
    while (!subscribed) {
        auto frame = bob_frames.next();
        ASSERT_TRUE(frame);
        if (auto* e = std::get_if<Envelope>(&*frame); e && e->kind == "subscribed") subscribed = e->payload;
    }
    EXPECT_EQ((*subscribed)["role"], "controller");
    EXPECT_EQ((*subscribed)["binary"], true);
    auto watcher = broker.client();
    send(watcher, "subscribe",
         Json{{"session_id", session}, {"from_seq", live_only_from_seq}, {"intent", "viewer"}, {"binary", true}});
    EXPECT_FALSE(next_of(watcher, "subscribed").payload.contains("binary")) << "viewers read JSON";

    // Not the seat's holder: refused as its rc input would be.
    ASSERT_TRUE(write_keys_frame(spawner, session, "refused\n"));
    EXPECT_EQ(error_text(spawner), input_displaced_text(session));

    ASSERT_TRUE(write_keys_frame(bob, session, "one\n"));
    ASSERT_TRUE(write_keys_frame(bob, session, "two\n"));
    std::string echoed;
    std::optional<std::uint64_t> last_seq;
    while (echoed.find("two") == std::string::npos) {
        auto frame = bob_frames.next();
        ASSERT_TRUE(frame) << echoed;
        auto* binary = std::get_if<std::pair<BinaryFrame, std::string>>(&*frame);
        if (!binary) {
            EXPECT_NE(std::get<Envelope>(*frame).kind, "output") << "live output goes binary";
            continue;
        }
        EXPECT_EQ(binary->first.kind, BinaryKind::Output);
        EXPECT_EQ(binary->first.session_id, session);
        if (last_seq) {
            EXPECT_EQ(binary->first.seq, *last_seq + 1);
        }
        last_seq = binary->first.seq;
        echoed += binary->second;
    }
    EXPECT_EQ(echoed, "one\r\ntwo\r\n");
    std::string seen;
    while (seen.find("two") == std::string::npos) {
        auto output = proto::decode_record<OutputEvent>(next_of(watcher, "output").payload).value();
        seen += *proto::b64_decode(output.data_b64);
    }
    EXPECT_EQ(seen, "one\r\ntwo\r\n");

    // What was never agreed ends the connection that sent it.
    for (const std::string& bad : {binary_frame_encode(BinaryKind::Output, session, 0, "x"),
                                   std::string("\x80\x01\x00\x01", 4) + std::string(17, '\x01')}) {
        auto rogue = broker.client();
        ASSERT_TRUE(rogue.socket().write_all(std::as_bytes(std::span(bad)), {}));
        auto end = read_frame(rogue, std::chrono::steady_clock::now() + 30s);
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().kind, IoError::Kind::UnexpectedEof);
    }
    // The broker still serves the others.
    ASSERT_TRUE(write_keys_frame(bob, session, "three\n"));
    std::string third;
    while (third.find("three") == std::string::npos) {
        auto frame = bob_frames.next();
        ASSERT_TRUE(frame);
        if (auto* binary = std::get_if<std::pair<BinaryFrame, std::string>>(&*frame)) third += binary->second;
    }
}

}  // namespace
}  // namespace vyn::broker::control_test
