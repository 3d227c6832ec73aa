// The request-head reader: what it accepts, what it refuses with which
// status, its bounds, and that the cuts of the bytes do not matter.
#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"
#include "vyn/web/http/http_message.hpp"

namespace vyn::web::http_message_test {
namespace {

namespace limits = proto::limits;

// The result refers into the caller's optional, so that optional has to be a named variable that
// outlives the use; a temporary would leave it dangling. On a refusal the test is marked failed
// and gets an empty static head, so the checks after it can still run.
const HttpRequestHead& accepted(const std::optional<std::variant<HttpRequestHead, HttpHeadError>>& read) {
    static const HttpRequestHead none;
    if (!read || !std::holds_alternative<HttpRequestHead>(*read)) {
        ADD_FAILURE() << "not accepted";
        return none;
    }
    return std::get<HttpRequestHead>(*read);
}

TEST(HttpHeadReader, ReadsTheTargetsPathQueryAndHeaders) {
    struct Case {
        std::string bytes, path;
        std::optional<std::string> query;
        int minor;
    };
    // Paths stay undecoded, so %2F is not mistaken for a separator. A "?" with nothing behind it
    // gives an empty query, whereas no "?" gives none. An absolute target without a path reads as
    // "/".
    const Case cases[] = {
        {"GET /n/docs/a%2Fb?x=1&json HTTP/1.1\r\nHost: localhost\r\n\r\n", "/n/docs/a%2Fb", "x=1&json", 1},
        {"HEAD / HTTP/1.0\r\n\r\n", "/", std::nullopt, 0},
        // Bare line feeds, and empty lines before the request.
        {"\r\n\nGET /x? HTTP/1.1\nA: b\n\n", "/x", "", 1},
        // Absolute form gives its path; two "?" split at the first.
        {"GET http://localhost:5474/p/q?a?b HTTP/1.1\r\n\r\n", "/p/q", "a?b", 1},
        {"GET HTTP://host HTTP/1.1\r\n\r\n", "/", std::nullopt, 1},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "*", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const auto read = http_read_head(c.bytes);
        const auto& head = accepted(read);
        EXPECT_EQ(head.path, c.path) << c.bytes;
        EXPECT_EQ(head.query, c.query) << c.bytes;
        EXPECT_EQ(head.minor_version, c.minor) << c.bytes;
    }
    // Three headers: one with blanks around its value and a space inside it, the same name again
    // in another case, and one with no value.
    const auto read = http_read_head("GET / HTTP/1.1\r\nX-One:  a b \t\r\nx-one:c\r\nRange:\r\n\r\n");
    const auto& head = accepted(read);
    ASSERT_EQ(head.headers.size(), 3u);
    EXPECT_EQ(head.headers[0], (HttpHeader{"X-One", "a b"}));
    // Of two headers with the same name the lookup gives the first, "a b" and not "c", whatever
    // the case of the name asked for.
    EXPECT_EQ(head.header("X-ONE"), "a b");
    EXPECT_EQ(head.header_count("x-one"), 2u);
    // Present but empty, which differs from a missing header.
    EXPECT_EQ(head.header("range"), "");
}

TEST(HttpHeadReader, RefusesWhatBreaksTheGrammarWithItsStatus) {
    struct Case {
        std::string bytes;
        std::uint16_t status;
    };
    // A well-formed version other than 1.0 or 1.1 gets 505. A wrong protocol name or a two-digit
    // minor version is a broken line and gets 400. The case with a zero byte passes its length, as
    // a string built from the bare literal would end at that byte.
    const Case cases[] = {
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\n\r\n", 400},
        {"GET /a b HTTP/1.1\r\n\r\n", 400},
        {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", 400},
        {"GET a/b HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX : a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\x7F\r\n\r\n", 400},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
        {"GET / HTTP/1.1\rX: a\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\n\r\n", 505},
        {"GET / HTTPS/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.10\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const auto read = http_read_head(c.bytes);
        // The optional must be set as well: the reader has to reach a decision on these bytes, not
        // ask for more.
        ASSERT_TRUE(read && std::holds_alternative<HttpHeadError>(*read)) << c.bytes;
        EXPECT_EQ(std::get<HttpHeadError>(*read).status, c.status) << c.bytes;
    }
}

TEST(HttpHeadReader, StopsAtItsBoundsWithoutHoldingMore) {
    // Gives 0 for a head that did not fail, so a single comparison covers both outcomes. The bytes
    // go in with one feed, and the reader may still hold no more than the header bound plus one.
    auto status_of = [](const std::string& bytes) {
        HttpHeadReader reader;
        reader.feed(bytes);
        EXPECT_LE(reader.buffered(), limits::http_header_bytes + 1);
        return reader.state() == HttpHeadReader::State::Failed ? reader.error().status : std::uint16_t{0};
    };
    // The 14 is "GET /" (5 bytes) plus " HTTP/1.1" (9), so the line is exactly at the bound, its
    // line ending not counted.
    const std::string at_line_bound =
        "GET /" + std::string(limits::http_request_line_bytes - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(at_line_bound.size(), limits::http_request_line_bytes);
    EXPECT_EQ(status_of(at_line_bound + "\r\n\r\n"), 0);
    // Dropping the first five bytes and putting "GET /a" in front makes the line one byte longer,
    // and that byte turns it into a 414.
    EXPECT_EQ(status_of("GET /a" + at_line_bound.substr(5) + "\r\n\r\n"), 414);
    // A line that never ends is refused as soon as it passes the bound.
    EXPECT_EQ(status_of(std::string(limits::http_request_line_bytes + 2, 'G')), 414);

    // The same name over and over: the bound counts header lines, not distinct names.
    std::string many = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < limits::http_header_count; ++i)
        many += "A: b\r\n";
    EXPECT_EQ(status_of(many + "\r\n"), 0);
    EXPECT_EQ(status_of(many + "A: b\r\n\r\n"), 431);
    // A single header, far from the count bound, but its value alone fills the byte bound and the
    // name takes it over.
    EXPECT_EQ(status_of("GET / HTTP/1.1\r\nA: " + std::string(limits::http_header_bytes, 'v')), 431);

    // Empty lines before a request are skipped, but not without end.
    EXPECT_EQ(status_of(std::string(limits::http_request_line_bytes + 2, '\n')), 400);
}

TEST(HttpHeadReader, TheCutsDoNotMatterAndWhatFollowsTheHeadStaysTheCallers) {
    const std::string bytes = "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    const std::size_t head_end = bytes.find("\r\n\r\n") + 4;
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        HttpHeadReader reader;
        // For a cut of 10 the two feeds must take 10 and 20 bytes. From a cut of 30 on, the first
        // feed finishes the head and must leave the start of the next request unconsumed.
        std::size_t used = reader.feed(std::string_view(bytes).substr(0, cut));
        if (reader.state() == HttpHeadReader::State::NeedMore)
            used += reader.feed(std::string_view(bytes).substr(cut));
        ASSERT_EQ(reader.state(), HttpHeadReader::State::Done) << cut;
        EXPECT_EQ(used, head_end) << cut;
        EXPECT_EQ(reader.head().path, "/a");
        EXPECT_EQ(reader.head().header("host"), "h");
    }
}

}  // namespace
}  // namespace vyn::web::http_message_test
