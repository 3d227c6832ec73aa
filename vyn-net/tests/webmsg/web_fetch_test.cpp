// The asking side of both web exchanges: the fetch's three states and every
// way it ends, with its 403 and 502 pages, the check of the owner's head, and
// the serve-for's one answer within a deadline counted once.
#include "vyn/net/webmsg/web_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vyn/net/webmsg/serve_for_ask.hpp"
#include "vyn/proto/base64.hpp"

namespace vyn::net::webmsg::fetch_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = WebFetchEnd::Kind;

// Drives WebFetch and ServeForAsk with hand-built record lines and made-up time points, so
// deadlines are tested without sleeping. line and chunk build the streams, and fetch_all feeds one
// to a fetch and gathers what comes out until it ends. The two exchanges treat time differently:
// arriving data pushes a fetch's deadline back, while the ask's stays where it was set. In both,
// the first ending event settles the outcome.
std::string line(const WebRecord& r) {
    return wire::ndjson_encode_line(r);
}
std::string chunk(std::string_view bytes) {
    return line(WebChunk{proto::b64_encode(bytes)});
}
const std::string head200 = line(WebReply{200, {{"content-type", "text/plain"}}});
const std::string done = line(WebDone{});

// Everything a fetch hands out when fed `stream` in one piece and then ended.
struct FetchRun {
    // Stays empty when the fetch ends without handing out a head.
    std::optional<WebFetchHead> head;
    std::string body;
    WebFetchEnd end;
};
// The data comes at 1s and the stream's end at 2s, both well inside the 20s deadline, so silence
// does not decide a result here.
FetchRun fetch_all(const std::string& stream) {
    const Clock::time_point t0{};
    WebFetch fetch(t0);
    FetchRun out;
    // One call can return a head, several body pieces and an end together, so the outputs of both
    // calls are merged into one run.
    auto take = [&](WebFetchOutput step) {
        if (step.head) {
            EXPECT_FALSE(out.head.has_value()) << "one head only";
            out.head = std::move(step.head);
        }
        for (auto& piece : step.body)
            out.body += piece;
        if (step.end) out.end = *step.end;
    };
    take(fetch.on_data(stream, t0 + 1s));
    // A done or error record ends the fetch inside on_data. Streams that just stop, such as the
    // two dropped cases, are still open here and get their end from on_end.
    if (fetch.state() != WebFetch::State::Ended) take(fetch.on_end(t0 + 2s));
    EXPECT_EQ(fetch.state(), WebFetch::State::Ended);
    return out;
}

TEST(WebFetch, EndsEveryWayTheRecordsSay) {
    // The last value of an end tells whether the head had gone out by then, so it agrees with the
    // head column in each row.
    struct Case {
        const char* name;
        std::string stream;
        WebFetchEnd end;
        bool head;
        std::string body;
    };
    // A line that does not decode is dropped and reading goes on, but a chunk record whose base64
    // is bad ends the fetch. Status 70000 does not fit sixteen bits, so its line is dropped, the
    // chunk after it counts as coming before the head, and done then fails for want of one. The
    // refused flag gives Refused with the owner's text unchanged before the head; after it, the
    // same flag gives Failed with a prefix.
    const Case cases[] = {
        {"whole", head200 + chunk("ab") + chunk("cd") + done, {Kind::Complete, "", true}, true, "abcd"},
        {"empty body", head200 + done, {Kind::Complete, "", true}, true, ""},
        {"chunk before head",
         chunk("zz") + head200 + chunk("a") + done,
         {Kind::Complete, "", true},
         true,
         "a"},
        {"second head ignored",
         head200 + chunk("a") + line(WebReply{500, {}}) + chunk("b") + done,
         {Kind::Complete, "", true},
         true,
         "ab"},
        {"own request echoed",
         line(Web{"/n/", std::nullopt, false, std::nullopt}) + head200 + done,
         {Kind::Complete, "", true},
         true,
         ""},
        {"undecodable lines dropped",
         "{\n" + head200 + "garbage\n" + chunk("a") + done,
         {Kind::Complete, "", true},
         true,
         "a"},
        {"done before head", done, {Kind::Failed, std::string(web_fetch_no_head_text), false}, false, ""},
        {"status too large, then chunks",
         R"({"kind":"web_reply","status":70000,"headers":[]})"
         "\n" +
             chunk("a") + done,
         {Kind::Failed, std::string(web_fetch_no_head_text), false},
         false,
         ""},
        {"headers an object, then chunks",
         R"({"kind":"web_reply","status":200,"headers":{}})"
         "\n" +
             chunk("a") + done,
         {Kind::Failed, std::string(web_fetch_no_head_text), false},
         false,
         ""},
        {"refused before head",
         line(WebErr{"ACCESS_DENIED: WEB: no\n", true}),
         {Kind::Refused, "ACCESS_DENIED: WEB: no\n", false},
         false,
         ""},
        {"not refused",
         R"({"kind":"web_err","message":"WEB_NODE_UNKNOWN: x"})"
         "\n",
         {Kind::Failed, "the node could not serve it: WEB_NODE_UNKNOWN: x", false},
         false,
         ""},
        {"error after head",
         head200 + chunk("a") + line(WebErr{"late", true}),
         {Kind::Failed, "the node could not serve it: late", true},
         true,
         "a"},
        {"serve-for reply",
         line(ServeForReply{"u", "n"}),
         {Kind::Failed, std::string(web_fetch_serve_for_text), false},
         false,
         ""},
        {"serve-for after head",
         head200 + line(ServeFor{"/p", "a", 1, std::nullopt}),
         {Kind::Failed, std::string(web_fetch_serve_for_text), true},
         true,
         ""},
        {"bad chunk",
         head200 +
             R"({"kind":"web_chunk","data_b64":"AB=="})"
             "\n" +
             done,
         {Kind::Failed, "undecodable body chunk: " + proto::b64_decode("AB==").error().text(), true},
         true,
         ""},
        {"dropped after head",
         head200 + chunk("a"),
         {Kind::Failed, std::string(web_fetch_dropped_text), true},
         true,
         "a"},
        {"dropped before head", "", {Kind::Failed, std::string(web_fetch_dropped_text), false}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FetchRun out = fetch_all(c.stream);
        EXPECT_EQ(out.end, c.end);
        EXPECT_EQ(out.head.has_value(), c.head);
        EXPECT_EQ(out.body, c.body);
    }
}

TEST(WebFetch, ReadsNothingAfterTheEndingRecord) {
    const Clock::time_point t0{};
    WebFetch fetch(t0);
    // Everything arrives in a single call, so the fetch must stop in the middle of its input at
    // the done record and leave the chunk and the error behind it unread.
    auto step = fetch.on_data(head200 + done + chunk("late") + line(WebErr{"x", false}), t0);
    ASSERT_TRUE(step.end.has_value());
    EXPECT_EQ(step.end->kind, Kind::Complete);
    EXPECT_TRUE(step.body.empty());
    // After the end each input gives an empty output, even a clock one hour past the deadline, so
    // a caller does not see a second end.
    for (auto after : {fetch.on_data(chunk("more"), t0), fetch.on_end(t0), fetch.on_clock(t0 + 1h)})
        EXPECT_FALSE(after.end || after.head || !after.body.empty());
}

TEST(WebFetch, TheDeadlineRestartsWithDataAndEndsTheFetch) {
    const Clock::time_point t0{};
    WebFetch fetch(t0);
    EXPECT_EQ(fetch.deadline(), t0 + 20s);
    // Looking at the clock does not restart the deadline; the data on the next line does, giving
    // 19s + 20s = 39s.
    EXPECT_FALSE(fetch.on_clock(t0 + 19s).end);
    fetch.on_data(head200, t0 + 19s);
    EXPECT_EQ(fetch.deadline(), t0 + 39s);
    fetch.on_data("{\"kind\":\"web_ch", t0 + 38s);  // part of a line still counts as data
    // The partial line at 38s moved the deadline to 58s, so 57s is still in time.
    EXPECT_FALSE(fetch.on_clock(t0 + 57s).end);
    // The deadline itself is already too late: at exactly 58s the done record no longer completes
    // the fetch.
    auto late = fetch.on_data(done, t0 + 58s);  // past the deadline: silent first, the data unread
    ASSERT_TRUE(late.end);
    EXPECT_EQ(*late.end, (WebFetchEnd{Kind::Failed, std::string(web_fetch_silent_text), true}));

    WebFetch quiet(t0);
    // With no data at all the first deadline holds, and the end reports that no head went out.
    auto end = quiet.on_clock(t0 + 20s);
    ASSERT_TRUE(end.end);
    EXPECT_EQ(*end.end, (WebFetchEnd{Kind::Failed, std::string(web_fetch_silent_text), false}));
}

TEST(WebFetch, TheBrokersFailuresHaveTheirTexts) {
    const Clock::time_point t0{};
    // Each failure gets a fetch of its own, because a fetch that has ended gives nothing more.
    WebFetch refused(t0);
    EXPECT_EQ(refused.on_refused("NET_NO_ROUTE: x", t0).end->text, "the daemon refused: NET_NO_ROUTE: x");
    WebFetch failed(t0);
    EXPECT_EQ(failed.on_read_error("connection reset", t0).end->text,
              "the daemon's read failed: connection reset");
    EXPECT_EQ(web_dialed_other_text("abc"), "the dialed node is abc rather than the member the label names");
}

TEST(WebFetch, PagesFor403And502AndNoneOnceTheHeadWentOut) {
    // A refusal becomes a 403 whose body is the owner's text as it stands, without the node's
    // name. Other failures before the head become a 502 that names the node and ends in a newline.
    EXPECT_EQ(web_fetch_page({Kind::Refused, "ACCESS_DENIED: WEB: no\n", false}, "nodeb"),
              (WebFetchPage{403, "ACCESS_DENIED: WEB: no\n"}));
    const auto page = web_fetch_page({Kind::Failed, std::string(web_fetch_no_head_text), false}, "nodeb");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 502);
    EXPECT_EQ(page->body, "NODE_UNAVAILABLE: nodeb: the node finished without a reply head\n");
    // Once the head has gone out the status is already sent, so no page can replace the reply,
    // whether it failed or completed.
    EXPECT_FALSE(web_fetch_page({Kind::Failed, "cut", true}, "nodeb"));
    EXPECT_FALSE(web_fetch_page({Kind::Complete, "", true}, "nodeb"));
}

TEST(WebFetchHead, DropsHopByHopHeadersAndRefusesWhatCannotBeBuilt) {
    // The names mix upper and lower case because the dropped ones must match in either.
    const WebReply reply{200,
                         {
                             {"content-type", "text/html"},
                             {"Content-Length", "5"},
                             {"transfer-encoding", "chunked"},
                             {"Connection", "close"},
                             {"keep-alive", "5"},
                             {"upgrade", "h2c"},
                             {"TE", "trailers"},
                             {"trailer", "x"},
                             {"Set-Cookie", "s=1"},
                             {"x-tab", "a\tb"},
                             {"x-utf8", "caf\xC3\xA9"},
                             {"ETag", "\"v\""},
                         }};
    auto head = web_fetch_head(reply);
    ASSERT_TRUE(head);
    // What remains keeps its order and spelling. Set-Cookie is dropped as well, though it is not a
    // hop-by-hop header, and a sandbox policy is added at the end. A tab and bytes above 0x7F are
    // allowed in a value.
    EXPECT_EQ(head->headers, (std::vector<WebHeader>{{"content-type", "text/html"},
                                                     {"Content-Length", "5"},
                                                     {"x-tab", "a\tb"},
                                                     {"x-utf8", "caf\xC3\xA9"},
                                                     {"ETag", "\"v\""},
                                                     {"content-security-policy", "sandbox"}}));
    // A line break inside a value would start a new header line on the wire. The value holding a
    // NUL is built with an explicit length of 3, since a plain literal would be cut off after "a".
    const std::pair<WebHeader, const char*> unbuilt[] = {
        {{"x-split", "a\r\nset-cookie: s=1"}, "invalid value of header x-split"},
        {{"x-nul", std::string("a\0b", 3)}, "invalid value of header x-nul"},
        {{"x-del", "a\x7F"}, "invalid value of header x-del"},
        {{"bad name", "v"}, "invalid header name"},
        {{"", "v"}, "invalid header name"},
        {{"na\nme", "v"}, "invalid header name"},
        {{"content-length", "5x"}, "invalid content-length"},
        {{"content-length", "-1"}, "invalid content-length"},
    };
    for (const auto& [header, why] : unbuilt) {
        auto bad = web_fetch_head(WebReply{200, {header}});
        ASSERT_FALSE(bad) << why;
        EXPECT_EQ(bad.error(), std::string("the owner's reply head does not build: ") + why);
    }
    // Two lengths are refused even when they agree and their names differ only in case.
    EXPECT_FALSE(web_fetch_head(WebReply{200, {{"content-length", "1"}, {"Content-Length", "1"}}}));
    // These sit just outside the accepted range of 100 to 599 and at the two limits of sixteen
    // bits; the loop further down checks that 100 and 599 themselves pass.
    for (std::uint16_t status : {0, 99, 600, 65535}) {
        auto bad = web_fetch_head(WebReply{status, {}});
        ASSERT_FALSE(bad) << status;
        EXPECT_EQ(bad.error(), "the owner's reply head does not build: status " + std::to_string(status));
    }
    for (std::uint16_t status : {100, 599})
        EXPECT_TRUE(web_fetch_head(WebReply{status, {}})) << status;
    // Before the head, a head that cannot be built is a 502.
    const FetchRun out = fetch_all(line(WebReply{700, {}}) + chunk("a") + done);
    EXPECT_FALSE(out.head);
    EXPECT_EQ(web_fetch_page(out.end, "nodeb")->status, 502);
}

TEST(ServeForAsk, SettlesOnTheFirstAnswerAndNotOnTheStreamsEnd) {
    using R = ServeForResult;
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        std::string stream;
        R expected;
    };
    // An echoed request and an undecodable line are passed over, and the first reply settles the
    // ask, so the error after it changes nothing. An owner's error keeps its text and its refused
    // flag. Any other kind of record, here done, fails the ask at once, even with a good reply
    // right behind it.
    const Case cases[] = {
        {"served",
         line(ServeFor{"/p", "a", 1, "m"}) + "junk\n" + line(ServeForReply{"u", "n"}) +
             line(WebErr{"x", true}),
         R{R::Kind::Served, ServeForReply{"u", "n"}, "", false}},
        {"owner error", line(WebErr{"ACCESS_DENIED: WEB: no\n", true}),
         R{R::Kind::OwnerError, std::nullopt, "ACCESS_DENIED: WEB: no\n", true}},
        {"other kind", line(WebDone{}) + line(ServeForReply{"u", "n"}),
         R{R::Kind::Failed, std::nullopt, std::string(serve_for_other_record_text), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeForAsk ask(t0);
        EXPECT_EQ(ask.on_data(c.stream, t0 + 1s), c.expected);
    }

    // One ask goes through the rest in order: a request that settles nothing, the stream's end, a
    // clock 1 ms short of the deadline, then the deadline itself.
    ServeForAsk ask(t0);
    ask.on_data(line(ServeFor{"/p", "a", 1, "m"}), t0 + 19s);  // data does not move the deadline
    // The end of the stream gives no result and does not close the ask, which goes on waiting for
    // its deadline.
    EXPECT_FALSE(ask.on_end(t0 + 19s).has_value());
    EXPECT_FALSE(ask.on_clock(t0 + 19'999ms).has_value());
    // A valid reply at exactly 20s is too late. The result is Unanswered with an empty message,
    // where a silent fetch ends as Failed with a text.
    EXPECT_EQ(ask.on_data(line(ServeForReply{"u", "n"}), t0 + 20s),
              (R{R::Kind::Unanswered, std::nullopt, "", false}));

    ServeForAsk broken(t0);
    // A read error settles the ask at once, without waiting for the deadline as the stream's end
    // does.
    EXPECT_EQ(broken.on_read_error("reset", t0)->message, "the daemon's read failed: reset");
}

}  // namespace
}  // namespace vyn::net::webmsg::fetch_test
