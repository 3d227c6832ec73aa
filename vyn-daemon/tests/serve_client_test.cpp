// The serve records' JSON forms and the serve client over a real seed socket:
// exact written objects, the reader's texts, the array form, and the call's
// time-out, refusals and fixed forms.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/daemon/serve_records.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::daemon {
namespace {

using testing::TempRuntime;

// The socket tests share this one name, so each creates its TempRuntime before it starts a server
// or makes a call.
constexpr std::string_view serve_seed_name = "vyn-daemon-seed-00000000000000ab.sock";

Json parsed(std::string_view text) {
    return Json::parse(text);
}

// The id and the time are fixed, so separate calls give equal entries; tests compare a record read
// back with a fresh call.
store::ServedEntry sample_entry() {
    store::ServedEntry e;
    e.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.path = "/srv/a.txt";
    e.served_name = "a.txt";
    e.registered_at_ms = 5;
    return e;
}

TEST(ServeRecords, WriteEveryFieldTagFirstWithNulls) {
    // dump() output is compared as text, so key order counts too: the tag comes first, and an
    // optional without a value is written as null, not left out.
    EXPECT_EQ(serve_request_json(serve_op::Add{"/w/b.txt", std::nullopt, std::nullopt}).dump(),
              R"({"op":"add","path":"/w/b.txt","as_name":null,"origin":null})");
    EXPECT_EQ(serve_request_json(serve_op::List{}).dump(), R"({"op":"list"})");
    EXPECT_EQ(serve_request_json(serve_op::LanBootstrap{}).dump(), R"({"op":"lan_bootstrap","port":null})");
    // shas is written as an array of two-element arrays, so the one pair {"t", "d"} becomes
    // [["t","d"]].
    EXPECT_EQ(
        serve_result_json(serve_outcome::LanUp{"http://x/install", {{"t", "d"}}, 9, true, std::nullopt})
            .dump(),
        R"({"outcome":"lan_up","url":"http://x/install","shas":[["t","d"]],"port":9,"already_up":true,"binder":null})");
    // Every variant reads back what it wrote.
    const std::vector<ServeRequest> requests{
        serve_op::Add{"/p", "n", "o"},
        serve_op::Attach{"/p", std::nullopt, "o", 7, std::nullopt},
        serve_op::AddScoped{"/p", std::nullopt, std::nullopt, 1, "aud"},
        serve_op::AddInputReference{"~/x", "r1", "aud", 99},
        serve_op::Remove{"a.txt"},
        serve_op::List{},
        serve_op::Reconcile{},
        serve_op::DocsStatus{},
        serve_op::LanBootstrap{5470},
        serve_op::LanStop{},
        serve_op::LanStatus{},
    };
    // Each request goes through the writer, then the reader, and must equal itself. ASSERT stops
    // before a failed read is dereferenced, and the tag in the message tells which variant broke.
    for (const auto& r : requests) {
        auto back = serve_request_read(serve_request_json(r));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r) << serve_request_tag(r);
    }
    // DocsStatus appears twice because its error key is written only when there is an error, so
    // both shapes need a round trip.
    const std::vector<ServeResult> results{
        serve_outcome::Entry{sample_entry()},
        serve_outcome::Missing{},
        serve_outcome::Attached{sample_entry(), 12},
        serve_outcome::Removed{sample_entry()},
        serve_outcome::Listed{{sample_entry(), sample_entry()}},
        serve_outcome::Refused{"SERVE_NOT_FOUND: x"},
        serve_outcome::DocsStatus{std::nullopt, std::nullopt},
        serve_outcome::DocsStatus{std::nullopt, "DOCS_SERVER_BIND_FAIL: port 5474: Address already in use"},
        serve_outcome::LanUp{"u", {}, 1, false, "/usr/bin/vyn"},
        serve_outcome::LanStopped{"LAN_BOOTSTRAP_NOT_UP"},
        serve_outcome::LanRefused{"NO"},
    };
    for (const auto& r : results) {
        auto back = serve_result_read(serve_result_json(r));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r) << serve_result_tag(r);
    }
}

TEST(ServeRecords, ReaderTexts) {
    const std::string request_tags =
        "one of `add`, `attach`, `add_scoped`, `add_input_reference`, `remove`, `list`, `reconcile`, "
        "`docs_status`, `lan_bootstrap`, `lan_stop`, `lan_status`";
    struct Case {
        std::string_view json;
        std::string error;  // empty: reads
    };
    // The tag may stand anywhere in an object, and a key that the variant does not use is ignored:
    // `list` reads with a path and a port beside it. attach may leave out audience, add_scoped may
    // not. 70000 is refused because a u16 ends at 65535. In the array form the length counts what
    // follows the tag, so ["add","/a"] has length 1 where add needs 3.
    const Case cases[] = {
        {R"({"op":"list","path":"/x","port":1})", ""},
        {R"({"path":"/a","op":"add"})", ""},
        {R"({"op":"attach","path":"/a","ttl_ms":5})", ""},
        {R"({"op":"lan_bootstrap","port":null})", ""},
        {R"({"op":"ADD"})", "unknown variant `ADD`, expected " + request_tags},
        {R"({"path":"/a"})", "missing field `op`"},
        {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"("list")", "invalid type: string \"list\", expected internally tagged enum ServeRequest"},
        {R"({"op":"add_scoped","path":"/a","ttl_ms":5})", "missing field `audience`"},
        {R"({"op":"attach"})", "missing field `path`"},
        {R"({"op":"lan_bootstrap","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"op":"attach","path":"/a","ttl_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"op":"add","path":"/a","as_name":3})", "invalid type: integer `3`, expected a string"},
        {R"(["remove","x"])", ""},
        {R"([])", "missing field `op`"},
        {R"(["add","/a"])", "invalid length 1, expected struct variant ServeRequest::Add with 3 elements"},
        {R"(["remove","x","y"])", "invalid length 2, expected 1 element in sequence"},
    };
    for (const auto& c : cases) {
        // Json::parse throws on malformed text, so the rows must be valid JSON; only their shape
        // is wrong.
        auto read = serve_request_read(parsed(c.json));
        // error() may be read only when there is no value. The first branch streams it only when
        // the expectation fails, and the second puts "<read>" in its place, so an unexpected
        // success shows up as a plain mismatch.
        if (c.error.empty())
            EXPECT_TRUE(read) << c.json << ": " << read.error();
        else
            EXPECT_EQ(read ? std::string("<read>") : read.error(), c.error) << c.json;
    }
    EXPECT_EQ(serve_result_read(parsed(R"({"error":"x"})")).error(), "missing field `outcome`");
    // An entry from a newer daemon, with a key this one does not know, still reads.
    Json entry = serve_result_json(serve_outcome::Entry{sample_entry()});
    // The unknown key goes inside the nested entry object, not beside the tag.
    entry["entry"]["future_key"] = 1;
    auto newer = serve_result_read(entry);
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(std::get<serve_outcome::Entry>(*newer).entry, sample_entry());
    // The binder alone may be left off an array-form lan_up.
    auto short_up = serve_result_read(parsed(R"(["lan_up","u",[],5,true])"));
    // Four elements follow the tag here, and the missing fifth is the binder, which reads as none.
    // With three, already_up is missing as well and the read is refused.
    ASSERT_TRUE(short_up) << short_up.error();
    EXPECT_FALSE(std::get<serve_outcome::LanUp>(*short_up).binder);
    EXPECT_EQ(serve_result_read(parsed(R"(["lan_up","u",[],5])")).error(),
              "invalid length 3, expected struct variant ServeResult::LanUp with 5 elements");
}

// Any value of any kind in any field: the reader answers with a record or one
// message, never throws, and never takes a value of the wrong kind.
TEST(ServeRecords, EveryFieldAgainstEveryKindOfValue) {
    // Between them these records hold numbers, strings, nested entries, a list, pairs and an
    // optional without a value.
    const std::vector<ServeResult> results{
        serve_outcome::Attached{sample_entry(), 12},
        serve_outcome::Listed{{sample_entry()}},
        serve_outcome::DocsStatus{80, std::nullopt},
        serve_outcome::LanUp{"u", {{"t", "d"}}, 1, false, "/b"},
        serve_outcome::LanStopped{std::nullopt},
    };
    // 70000 is past the u16 range, and 18446744073709551615 is the largest u64, past the signed
    // range. The last value is [["a"]], which resembles shas but has one element where a pair is
    // needed.
    const std::vector<Json> odd{nullptr,       -1,
                                70000,         Json(18446744073709551615ull),
                                1.5,           "s",
                                Json::array(), Json::object(),
                                true,          Json::array({Json::array({"a"})})};
    for (const auto& r : results) {
        const Json good = serve_result_json(r);
        // The loop walks the untouched record and changes a fresh copy, so the iterator stays
        // valid and exactly one field is odd at a time.
        for (auto it = good.begin(); it != good.end(); ++it) {
            // The tag chooses the variant, so replacing it would test the tag check instead of a
            // field.
            if (it.key() == "outcome") continue;
            for (const auto& value : odd) {
                Json bad = good;
                bad[it.key()] = value;
                // It starts as an error, so if the reader throws, the code below still finds a
                // defined state and only EXPECT_NO_THROW reports.
                std::expected<ServeResult, std::string> read = std::unexpected(std::string("not run"));
                EXPECT_NO_THROW(read = serve_result_read(bad)) << bad.dump();
                // A value may fit, such as null for an optional. Writing the record again exposes
                // a silent conversion: a port read from 1.5 as 1 would come back as 1 and not
                // match.
                if (read) {
                    // Whatever was taken writes back as the value given.
                    EXPECT_EQ(serve_result_json(*read)[it.key()], value) << bad.dump();
                } else {
                    EXPECT_FALSE(read.error().empty());
                }
            }
        }
    }
}

// A seed server with a scripted serve host on its own thread.
class ScriptedSeed {
  public:
    // Starts seed_serve on its own thread, then pings until it answers, with at most 500 sleeps of
    // 2 ms, about a second. If no ping succeeds the constructor still returns, and the test's own
    // calls then fail.
    explicit ScriptedSeed(ServeRequestEntry serve) : map_(seed_map_new()) {
        SeedServeOptions options;
        options.serve = std::move(serve);
        // options is captured by copy because it is local to the constructor, while the thread may
        // outlive that call. Capturing this is sound because the destructor waits for the thread.
        served_ = std::async(std::launch::async,
                             [this, options] { return seed_serve(serve_seed_name, map_, options); });
        for (int i = 0; i < 500 && !seed_ping(serve_seed_name); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The stop must come first: get() blocks until seed_serve returns. Tests declare TempRuntime
    // before this object, so it is destroyed afterwards and the stop still finds the socket.
    ~ScriptedSeed() {
        (void)seed_stop(serve_seed_name);
        (void)served_.get();
    }

  private:
    std::shared_ptr<SeedMap> map_;
    std::future<std::expected<void, IoError>> served_;
};

TEST(ServeClient, NoDaemonFailsAtOnceWithTheConnectionError) {
    TempRuntime rt;
    const auto start = std::chrono::steady_clock::now();
    auto reply = serve_request_call(serve_seed_name, serve_op::List{}, std::chrono::seconds(5));
    ASSERT_FALSE(reply);
    // Either kind means that nobody listens: there is no socket at that name, or there is one
    // without a listener.
    EXPECT_TRUE(reply.error().kind == IoError::Kind::NotFound ||
                reply.error().kind == IoError::Kind::ConnectionRefused)
        << reply.error().text();
    // The limit lies well under the 5 s time-out passed above, so the error cannot come from
    // waiting that time-out out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ServeClient, RefusalsAndFixedForms) {
    TempRuntime rt;
    // Atomic because the handler runs on the server's side, not on the test's thread.
    std::atomic<int> calls{0};
    // The replies to docs_status depend on how many requests came before, so the order of the
    // calls below matters: the first gets port 8123, the second port 0, the third a reply of the
    // wrong kind. A new call placed ahead of them would shift all three.
    ScriptedSeed seed([&](const Json& request) -> Json {
        ++calls;
        const std::string op = request.value("op", "");
        if (op == "docs_status" && calls == 1) return serve_result_json(serve_outcome::DocsStatus{8123, std::nullopt});
        if (op == "docs_status" && calls == 2) return serve_result_json(serve_outcome::DocsStatus{0, std::nullopt});
        if (op == "docs_status" && calls == 3) return serve_result_json(serve_outcome::Listed{});
        if (op == "reconcile") return serve_result_json(serve_outcome::Entry{sample_entry()});
        return serve_result_json(serve_outcome::Refused{"SERVE_NOT_FOUND: nope"});
    });
    EXPECT_EQ(serve_docs_port_query(serve_seed_name).value(), 8123);
    // Port 0 is not handed out as a port; the query turns it into the error for a listener that is
    // not available.
    EXPECT_EQ(serve_docs_port_query(serve_seed_name).error().text(), docs_listener_unavailable_text);
    EXPECT_EQ(serve_docs_port_query(serve_seed_name).error().text(), docs_listener_unreported_text);
    // An entry is a valid result but not one that reconcile gives, so the error names the request.
    EXPECT_EQ(serve_reconcile_request(serve_seed_name).error().text(), "SERVE_UNEXPECTED_REPLY: reconcile");
    // A refusal reaches the general caller as a result.
    auto refused = serve_request_call_default(serve_seed_name, serve_op::Remove{"nope"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<serve_outcome::Refused>(*refused).error, "SERVE_NOT_FOUND: nope");
}

TEST(ServeClient, SilentDaemonGivesTheUnconfirmedTextAfterTheTimeOut) {
    TempRuntime rt;
    // The handler holds its reply until the test sets this promise, so the client has to time out.
    // The handler's own 5 s limit keeps it from waiting without end.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ScriptedSeed seed([released](const Json&) -> Json {
        released.wait_for(std::chrono::seconds(5));
        return serve_result_json(serve_outcome::Listed{});
    });
    const auto start = std::chrono::steady_clock::now();
    auto reply = serve_request_call(serve_seed_name, serve_op::List{}, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    // Set before the first ASSERT, which may leave the test early; the ScriptedSeed destructor
    // waits for the server, which may still be in the handler.
    release->set_value();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(reply.error().text(), serve_unconfirmed_text);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
}

// The worker's own read is bounded too, so a daemon that accepts and never
// answers does not keep its thread and connection for good.
TEST(ServeClient, TheExchangeGivesUpOnADaemonThatNeverAnswers) {
    TempRuntime rt;
    auto listener = transport_listen(serve_seed_name);
    // Checked before the thread starts, because an early return with a running std::thread would
    // end the process.
    ASSERT_TRUE(listener);
    std::promise<void> finish;
    // The thread uses listener by reference, so it has to be joined before the test returns.
    std::thread server([&, finished = finish.get_future()] {
        auto stream = listener->accept();
        if (!stream) return;
        (void)recv_hello(*stream, Role::Brain);
        (void)read_frame(*stream);
        // Keeps the stream open after the request is read. Returning here would close it, and the
        // client would see a closed connection instead of silence.
        finished.wait();
    });
    const auto start = std::chrono::steady_clock::now();
    // Calls the exchange directly, so the 200 ms measured is its own limit and not that of
    // serve_request_call.
    auto reply = serve_exchange(serve_seed_name, serve_op::List{}, std::chrono::milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    // Release, join, then assert: an ASSERT placed earlier could return with the thread still
    // joinable, which calls std::terminate.
    finish.set_value();
    server.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, IoError::Kind::TimedOut) << reply.error().text();
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(ServeClient, ReplyOfAnotherKindIsUnexpected) {
    TempRuntime rt;
    auto listener = transport_listen(serve_seed_name);
    ASSERT_TRUE(listener);
    // Answers with a well-formed frame of kind pong, so the transport succeeds and only the check
    // of the reply's kind can fail.
    std::thread server([&] {
        auto stream = listener->accept();
        if (!stream) return;
        (void)recv_hello(*stream, Role::Brain);
        (void)read_frame(*stream);
        (void)write_frame(*stream, envelope_new("pong"));
    });
    auto reply = serve_request_call(serve_seed_name, serve_op::List{}, std::chrono::seconds(5));
    server.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, IoError::Kind::InvalidData);
    // The text names the kind that arrived, not the request that was sent.
    EXPECT_EQ(reply.error().text(), "SERVE_UNEXPECTED_REPLY: pong");
}

}  // namespace
}  // namespace vyn::daemon
