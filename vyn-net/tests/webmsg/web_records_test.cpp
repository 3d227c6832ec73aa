// The web records' exact lines, the forms the line reader refuses, and the
// owner's reading of a stream's first line (a repeated key keeps its last value).
#include "vyn/net/webmsg/web_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vyn::net::webmsg::records_test {
namespace {

TEST(WebRecord, WritesEveryVariantInOrderAndReadsItBack) {
    // The lines are compared byte for byte, so key order matters, with kind first. An optional
    // field without a value is left out, not written as null, while head and refused are written
    // even when false. A zero ttl_ms and an empty header list are valid.
    const std::pair<WebRecord, const char*> cases[] = {
        {Web{"/nodeb/f/a.txt", std::nullopt, false, std::nullopt},
         R"({"kind":"web","path":"/nodeb/f/a.txt","head":false})"},
        {Web{"/nodeb/", "x=1&y", true, "bytes=0-9"},
         R"({"kind":"web","path":"/nodeb/","query":"x=1&y","head":true,"range":"bytes=0-9"})"},
        {ServeFor{"/home/u/r.pdf", "planner", 86'400'000, "m-1"},
         R"({"kind":"serve_for","path":"/home/u/r.pdf","audience":"planner","ttl_ms":86400000,"origin":"m-1"})"},
        {ServeFor{"/x", "a", 0, std::nullopt},
         R"({"kind":"serve_for","path":"/x","audience":"a","ttl_ms":0})"},
        {ServeForReply{"http://localhost:8080/box/f/r.pdf", "r.pdf"},
         R"({"kind":"serve_for_reply","url":"http://localhost:8080/box/f/r.pdf","served_name":"r.pdf"})"},
        {WebReply{200, {{"content-type", "text/plain; charset=utf-8"}}},
         R"({"kind":"web_reply","status":200,"headers":[["content-type","text/plain; charset=utf-8"]]})"},
        {WebReply{404, {}}, R"({"kind":"web_reply","status":404,"headers":[]})"},
        {WebChunk{"AAE="}, R"({"kind":"web_chunk","data_b64":"AAE="})"},
        {WebDone{}, R"({"kind":"web_done"})"},
        {WebErr{"WEB_BAD_REQUEST: the first record is not a web request", false},
         R"({"kind":"web_err","message":"WEB_BAD_REQUEST: the first record is not a web request","refused":false})"},
    };
    for (const auto& [record, line] : cases) {
        // The encoder adds the newline, but the decoder is given the line without it.
        EXPECT_EQ(wire::ndjson_encode_line(record), std::string(line) + "\n");
        auto back = wire::ndjson_decode_line<WebRecord>(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(*back, record);
    }
}

TEST(WebRecord, ReadsDefaultsNullsAndExtraKeys) {
    // Keys may come in any order, and unknown ones are skipped. For query, range, origin and head,
    // null means the same as a missing key; a missing refused reads as false. 65535 is the largest
    // status that fits in 16 bits.
    const std::pair<const char*, WebRecord> cases[] = {
        {R"({"path":"/n/","kind":"web"})", Web{"/n/", std::nullopt, false, std::nullopt}},
        {R"({"kind":"web","path":"/n/","query":null,"range":null,"head":null})",
         Web{"/n/", std::nullopt, false, std::nullopt}},
        {R"({"kind":"web_done","extra":1})", WebDone{}},
        {R"({"kind":"web_err","message":"m"})", WebErr{"m", false}},
        {R"({"kind":"serve_for","path":"/p","audience":"a","ttl_ms":5,"origin":null})",
         ServeFor{"/p", "a", 5, std::nullopt}},
        {R"({"kind":"web_reply","status":65535,"headers":[["a","b"]],"more":{}})",
         WebReply{65535, {{"a", "b"}}}},
    };
    for (const auto& [line, record] : cases) {
        auto back = wire::ndjson_decode_line<WebRecord>(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(*back, record) << line;
    }
}

TEST(WebRecord, RefusesBadWordsKeysNumbersAndHeaders) {
    // Kinds are case-sensitive and a repeated key is an error. Values are not converted: "true" is
    // no boolean, and 200.0 is no integer even though it equals 200. 70000 is over the 16-bit
    // limit. A header must be an array of exactly two strings, and headers may be empty but not
    // absent.
    const char* bad[] = {
        R"({"kind":"Web","path":"/"})",
        R"({"kind":"web_head","status":200,"headers":[]})",
        R"({"path":"/"})",
        R"({"kind":"web"})",
        R"({"kind":"web","path":"/","path":"/x"})",
        R"({"kind":"web","path":"/","head":"true"})",
        R"({"kind":"web_reply","status":70000,"headers":[]})",
        R"({"kind":"web_reply","status":-1,"headers":[]})",
        R"({"kind":"web_reply","status":200.0,"headers":[]})",
        R"({"kind":"web_reply","status":200,"headers":{"a":"b"}})",
        R"({"kind":"web_reply","status":200,"headers":[["a"]]})",
        R"({"kind":"web_reply","status":200,"headers":[["a","b","c"]]})",
        R"({"kind":"web_reply","status":200,"headers":[["a",1]]})",
        R"({"kind":"web_reply","status":200})",
        R"({"kind":"serve_for","path":"/p","audience":"a","ttl_ms":-1})",
        R"({"kind":"serve_for","path":"/p","ttl_ms":1})",
        R"({"kind":"web_chunk"})",
        R"({"kind":"web_err","refused":true})",
        R"({"kind":"serve_for_reply","url":"u"})",
    };
    // One bad field costs the whole record; the reader does not hand back a partly filled one.
    for (const char* line : bad)
        EXPECT_FALSE(wire::ndjson_decode_line<WebRecord>(line).has_value()) << line;
}

TEST(WebOpener, KeepsTheLastOfARepeatedKeyAndTheOtherLineRules) {
    // The owner's reader differs from the strict one in this respect: the second path replaces the
    // first instead of making the line invalid.
    auto repeated = web_opener_decode(R"({"kind":"web","path":"/a/","path":"/b/"})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, WebRecord(Web{"/b/", std::nullopt, false, std::nullopt}));
    // The same line is dropped by the asker's strict reader.
    EXPECT_FALSE(wire::ndjson_decode_line<WebRecord>(R"({"kind":"web","path":"/a/","path":"/b/"})"));

    // The leniency goes no further than repeated keys. Refused here are a byte order mark before
    // the brace, a negative zero where an unsigned number belongs, text after the closing brace,
    // the overlong pair C0 80 (invalid UTF-8), and a top-level array. The two lines with raw bytes
    // are ordinary literals because a raw string would keep \x as plain text.
    const char* bad[] = {
        "\xEF\xBB\xBF{\"kind\":\"web\",\"path\":\"/\"}",
        R"({"kind":"serve_for","path":"/p","audience":"a","ttl_ms":-0})",
        R"({"kind":"web","path":"/"} x)",
        "{\"kind\":\"web\",\"path\":\"\xC0\x80\"}",
        "[1]",
    };
    for (const char* line : bad)
        EXPECT_FALSE(web_opener_decode(line).has_value()) << line;
}

}  // namespace
}  // namespace vyn::net::webmsg::records_test
