// File answers under one Range header, the segment decoding of the routes,
// the redirects and the 502 of a listener without a daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/web/routes/web_response.hpp"

namespace vyn::web::web_response_test {
namespace {

namespace fs = std::filesystem;

// The bytes a file answer would send.
std::string file_bytes(const HttpResponse& r) {
    // A file body is an open descriptor with an offset and a length, so reading that slice shows
    // which bytes a range picked. Other answers, such as a 416, hold their text directly.
    if (const auto* file = std::get_if<HttpFileBody>(&r.body))
        return *sys::read_at(file->fd, file->offset, file->length);
    return r.text();
}

TEST(WebResponse, OneRangeOfATenByteFile) {
    test_support::TempDir dir;
    const fs::path path = dir.path / "ten.bin";
    // The unnamed stream closes at the end of the statement, so the bytes are on file before the
    // first request. Each digit equals its own offset, which lets an expected body be read as its
    // range.
    std::ofstream(path) << "0123456789";
    struct Case {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::string body;
    };
    // A range that can be met is a 206 cut to the file: the last 3 of 10 bytes start at 10 - 3 =
    // 7, giving 7-9, and 4-100 ends at 9. A start at or past the end, or a suffix of zero bytes,
    // is a 416. A header that is reversed, lists several ranges, does not parse or spells the unit
    // differently is ignored, and the whole file goes out as a 200. Blanks around the parts are
    // allowed.
    const Case cases[] = {
        {std::nullopt, 200, std::nullopt, "0123456789"},
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=4-", 206, "bytes 4-9/10", "456789"},
        {"bytes=4-100", 206, "bytes 4-9/10", "456789"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=5-2", 200, std::nullopt, "0123456789"},
        {"bytes=0-1,3-4", 200, std::nullopt, "0123456789"},
        {"bytes=x-3", 200, std::nullopt, "0123456789"},
        {"Bytes=0-1", 200, std::nullopt, "0123456789"},
        {" bytes= 2 - 4 ", 206, "bytes 2-4/10", "234"},
        {"bytes=3", 200, std::nullopt, "0123456789"},
        {"bytes=-x", 200, std::nullopt, "0123456789"},
        {"bytes=2-x", 200, std::nullopt, "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        const auto r = file_response(path, "application/pdf", false, c.range);
        EXPECT_EQ(r.status, c.status);
        // The header is optional on both sides, so a 200 must have no content-range at all.
        EXPECT_EQ(r.header("content-range"), c.content_range);
        EXPECT_EQ(r.header("content-type"),
                  c.status == 416 ? "text/plain; charset=utf-8" : "application/pdf");
        // The length is that of the slice, so 3 for bytes=-3, and 0 for a 416.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
        EXPECT_FALSE(r.header("accept-ranges"));
        EXPECT_EQ(file_bytes(r), c.body);
        // A HEAD carries the same plan and no body.
        const auto h = file_response(path, "application/pdf", true, c.range);
        EXPECT_EQ(h.headers, r.headers);
        // The body must be the empty string alternative, not a file body that a server would still
        // send.
        EXPECT_TRUE(std::holds_alternative<std::string>(h.body) && h.text().empty());
    }
    // The plan needs only the size, the type and the header, with no file behind it. Bytes 2 to 4
    // inclusive make 4 - 2 + 1 = 3, and ElementsAre also fixes the order of the headers.
    const auto plan = range_plan(10, "t", std::string("bytes=2-4"));
    EXPECT_THAT(range_plan_headers(plan),
                ::testing::ElementsAre(HttpHeader{"content-type", "t"}, HttpHeader{"content-length", "3"},
                                       HttpHeader{"content-range", "bytes 2-4/10"}));
}

TEST(WebResponse, EmptyAndMissingFiles) {
    test_support::TempDir dir;
    std::ofstream(dir.path / "empty");
    // No range can be met in a file of zero bytes, not even one from offset 0, while the same file
    // without a range is an ordinary 200.
    for (const std::string range : {"bytes=0-", "bytes=-1"}) {
        const auto r = file_response(dir.path / "empty", "x", false, range);
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_EQ(r.header("content-range"), "bytes */0");
    }
    EXPECT_EQ(file_response(dir.path / "empty", "x", false, std::nullopt).status, 200);
    // The name alone: the directory part is never shown.
    const auto missing = file_response(dir.path / "sub" / "report.pdf", "x", false, std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.text(), "NOT_FOUND: served resource report.pdf\n");
}

TEST(WebResponse, OneSegmentDecodesToOnePlainName) {
    // The checks apply to the decoded text, so %2E%2E is refused like the plain dots and %2F like
    // a slash, which would turn one segment into two. An empty segment, a zero byte and a broken
    // escape also give no name.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"report.pdf", "report.pdf"}, {"a%20b", "a b"},        {"%C3%A9", "\xC3\xA9"}, {"", std::nullopt},
        {"a%2Fb", std::nullopt},      {"a%2fb", std::nullopt}, {"..", std::nullopt},   {".", std::nullopt},
        {"%2E%2E", std::nullopt},     {"a%5Cb", std::nullopt}, {"a:b", std::nullopt},  {"a%00", std::nullopt},
        {"%zz", std::nullopt},
    };
    for (const auto& [segment, decoded] : cases)
        EXPECT_EQ(decode_one_segment(segment), decoded) << segment;
}

TEST(WebResponse, RedirectsAndTheUnavailableNode) {
    // Checks what the redirects have in common, a 302 with location as its sole header and no
    // body, then returns the target for comparison.
    auto location = [](const HttpResponse& r) {
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.text(), "");
        return std::string(r.header("location").value_or(""));
    };
    // The label is lower-cased and percent-encoded, while the query is appended exactly as it
    // came.
    EXPECT_EQ(location(redirect_to_node_root("DESKTOP-7", std::string("a=1&b"))), "/desktop-7/?a=1&b");
    EXPECT_EQ(location(redirect_to_node_root("My PC", std::nullopt)), "/my%20pc/");
    // The doubled slash must shrink to one: a browser reads a location that starts with // as a
    // host name, and would leave for a host called n.
    EXPECT_EQ(location(redirect_with_slash("//n/docs", std::nullopt)), "/n/docs/");
    EXPECT_EQ(location(redirect_response("/x", std::string("q=%20"))), "/x?q=%20");

    // The answer names the label of the order but not its node id.
    const auto r = finish_route(WebRoute{route::Proxy{ProxyOrder{"laptop", "ab"}}}, false, std::nullopt);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.text(), "NODE_UNAVAILABLE: laptop: this listener has no daemon to proxy through\n");
}

}  // namespace
}  // namespace vyn::web::web_response_test
