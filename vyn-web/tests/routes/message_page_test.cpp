// The message page: its HTML with every text escaped and only web links made
// links, its JSON form, HEAD, and the ids it refuses before any search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/testing/web/route_home.hpp"
#include "vyn/web/routes/message_page.hpp"

namespace vyn::web::message_page_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::web::RouteHome;

// Runs serve_message and hands back its finished answer. std::get throws when the route is
// anything but Ready, so a message path that came to a file or a proxy order would fail the
// calling test.
HttpResponse page(const RouteHome& h, std::string_view rest, std::optional<std::string> query = std::nullopt,
                  bool head = false) {
    auto route = serve_message(h.home, rest, query, head);
    return std::move(std::get<route::Ready>(route).response);
}

TEST(MessagePage, EscapesEveryTextAndLinksOnlyWebAddresses) {
    RouteHome h;
    // The parent goes in first because its id is both the reply target of the second message and
    // part of the expected link.
    const std::string parent = h.message("bob", "alice", "first");
    // Sender, body and attachment name each carry characters HTML must escape. The attachments
    // need the raw-string delimiter j, since alert(1)" holds the )" that would end a plain raw
    // string.
    const std::string id =
        h.message("bob", "alice<x>", "<script>alert('x')</script>\nsecond & \"third\"", parent,
                  R"j([{"name":"a<b>.txt","url":"http://localhost:7/n/f/a%3Cb%3E.txt","bytes":12},)j"
                  R"j({"name":"evil","url":"javascript:alert(1)","bytes":3}])j");
    // A segment after the id is ignored: the HEAD below asks for the bare id and must get equal
    // headers.
    const auto r = page(h, id + "/anything");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    // The length counts the escaped page, where one < of the message has become the four bytes of
    // &lt;.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.text().size()));
    EXPECT_EQ(r.text(),
              "<!doctype html><html><head><meta charset=\"utf-8\"><title>Message " + id +
                  "</title></head><body><h1>Message " + id +
                  "</h1><p>from <code>alice&lt;x&gt;</code> to <code>bob</code></p>"
                  "<p>in reply to <a href=\"../m/" +
                  parent + "\"><code>" + parent +
                  "</code></a></p>"
                  "<pre>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\nsecond &amp; &quot;third&quot;</pre>"
                  "<h2>Attachments</h2><ul>"
                  "<li><a href=\"http://localhost:7/n/f/a%3Cb%3E.txt\">a&lt;b&gt;.txt</a> (12 bytes)</li>"
                  "<li>evil <code>javascript:alert(1)</code> (3 bytes)</li>"
                  "</ul></body></html>\n");
    EXPECT_THAT(r.text(), Not(HasSubstr("href=\"javascript")));

    // Without a parent or attachments the page leaves both parts out instead of showing them
    // empty.
    const auto plain = page(h, parent);
    EXPECT_THAT(plain.text(), Not(HasSubstr("Attachments")));
    EXPECT_THAT(plain.text(), Not(HasSubstr("in reply to")));

    // HEAD keeps the content-length of the full page although its own body is empty.
    const auto head = page(h, id, std::nullopt, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, r.headers);
    EXPECT_EQ(head.text(), "");
}

TEST(MessagePage, TheJsonFormIsChosenByAParameterNamedJson) {
    RouteHome h;
    const std::string id = h.message("bob", "alice", "hi \"there\"");
    // Only the parameter's name counts, at any position in the query, so json=0 still picks JSON.
    for (const std::string query : {"json", "json=1", "a=b&json=0"}) {
        const auto r = page(h, id, query);
        EXPECT_EQ(r.header("content-type"), "application/json") << query;
        EXPECT_EQ(r.text(),
                  R"({"short_id":")" + id +
                      R"(","owner":"bob","from":"alice","created_at_ms":1700000000123,"reply_to":null,)"
                      R"("source":"spool","body":"hi \"there\"","attachments":[]})")
            << query;
    }
    // The name must match in full and in case, and json as a value does not count.
    for (const std::string query : {"JSON", "jsonx", "x=json"})
        EXPECT_EQ(page(h, id, query).header("content-type"), "text/html; charset=utf-8") << query;
}

TEST(MessagePage, RefusesIdsBeforeSearchingAndReportsAMiss) {
    RouteHome h;
    struct Case {
        std::string rest;
        int status;
        std::string body;
    };
    // The first two have the wrong case and the wrong length, so they are a 404 without a search.
    // An encoded slash or a leading one does not leave one plain segment, which is a 400. The last
    // is well formed and really looked up, in a home that holds no messages.
    const Case cases[] = {
        {"abcdefgh", 404, "NOT_FOUND: message abcdefgh\n"},
        {"ABCDEFG", 404, "NOT_FOUND: message ABCDEFG\n"},
        {"ABCD%2FEFGH", 400, "BAD_PATH: expected one message-id segment\n"},
        {"/ABCDEFGH", 400, "BAD_PATH: expected one message-id segment\n"},
        {"ABCDEFGH", 404, "NOT_FOUND: message ABCDEFGH\n"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const auto r = page(h, c.rest);
        EXPECT_EQ(r.status, c.status) << c.rest;
        EXPECT_EQ(r.text(), c.body) << c.rest;
    }
    // The capture spans all five requests and the pattern must match the whole text, so a line
    // logged for a refused id fails it too.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the real search that missed says so, in one line.
    EXPECT_THAT(err, ::testing::MatchesRegex("MSG_FACET_MISS: [^\n]*ABCDEFGH[^\n]*\n"));
}

}  // namespace
}  // namespace vyn::web::message_page_test
