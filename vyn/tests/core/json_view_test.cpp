// The one pretty form of every `--json` document, its refusal of text that is
// not UTF-8, and what the write policies of a view record leave in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view_record.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::json_view_test {

// Two plain records get field tables through Codec specialisations, and the tests compare what is
// printed with exact bytes or key lists. print() runs a record through print_json_view with one
// string sink per stream and returns the exit code with both texts. The last test skips the
// records and hands Json arrays to print_json_document.
struct Inner {
    std::string name;
    std::optional<std::uint64_t> size;  // left out when absent
};

struct Sample {
    std::string text;
    std::vector<std::string> tags;
    proto::Json extra;
    std::optional<std::string> note;  // null when absent
    std::optional<std::string> hint;  // left out when absent
    std::uint64_t count = 0;
    bool on = false;
    std::vector<Inner> items;
};

}  // namespace vyn::cli::json_view_test

template <>
struct vyn::proto::Codec<vyn::cli::json_view_test::Inner> {
    using R = vyn::cli::json_view_test::Inner;
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("size", &R::size, omitted),
    };
};

template <>
struct vyn::proto::Codec<vyn::cli::json_view_test::Sample> {
    using R = vyn::cli::json_view_test::Sample;
    // Keys print in the order of this tuple. note and hint share one C++ type, so the policy named
    // here is what turns an absent note into null and drops the key of an absent hint.
    static constexpr auto fields = std::tuple{
        field("text", &R::text),
        field("tags", &R::tags),
        field("extra", &R::extra),
        field("note", &R::note, null_when_none),
        field("hint", &R::hint, omitted),
        field("count", &R::count),
        field("on", &R::on),
        field("items", &R::items),
    };
};

namespace vyn::cli::json_view_test {

struct Printed {
    int code = -1;
    std::string out, err;
};

template <class R>
Printed print(const R& record) {
    proto::StringSink out, err;
    Printed p;
    p.code = print_json_view(record, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(JsonView, PrettyFormByteForByte) {
    Sample s;
    s.text = "a\nb \"q\" \x1f \xc3\xa9 \\ \t";
    s.extra = proto::Json::object();
    // 2^64 - 1 must stay an unsigned integer throughout: as a double it would round up to
    // 18446744073709551616.
    s.count = 18446744073709551615u;
    s.on = true;
    s.items = {{"x", 7}, {"y", std::nullopt}};
    const auto p = print(s);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "{\n"
              "  \"text\": \"a\\nb \\\"q\\\" \\u001f \xc3\xa9 \\\\ \\t\",\n"
              "  \"tags\": [],\n"
              "  \"extra\": {},\n"
              "  \"note\": null,\n"
              "  \"count\": 18446744073709551615,\n"
              "  \"on\": true,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"name\": \"x\",\n"
              "      \"size\": 7\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"y\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

TEST(JsonView, WritePoliciesDecideNullOrNoKey) {
    struct Case {
        std::optional<std::string> note, hint;
        std::vector<std::string> keys;  // in order
        bool note_null;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, {"text", "tags", "extra", "note", "count", "on", "items"}, true},
        {"n", "h", {"text", "tags", "extra", "note", "hint", "count", "on", "items"}, false},
        {std::nullopt, "h", {"text", "tags", "extra", "note", "hint", "count", "on", "items"}, true},
    };
    for (const auto& c : cases) {
        Sample s;
        s.note = c.note;
        s.hint = c.hint;
        const auto p = print(s);
        ASSERT_EQ(p.code, 0);
        auto doc = proto::Json::parse(p.out);
        std::vector<std::string> keys;
        for (const auto& [k, v] : doc.items())
            keys.push_back(k);
        // The expected lists are not alphabetical (text before tags), so the parsed document has
        // to keep the printed order too.
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(doc["note"].is_null(), c.note_null);
    }
}

TEST(JsonView, TextThatIsNotUtf8FailsWithNothingOnStandardOutput) {
    Sample s;
    // 0xff occurs nowhere in UTF-8. It sits in the last field, so an empty out also shows that the
    // good fields before it were not written ahead of the failure.
    s.items = {{"bad \xff name", std::nullopt}};
    const auto p = print(s);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, "");
    ASSERT_TRUE(p.err.starts_with("JSON_ENCODE_FAIL: ")) << p.err;
    // The first newline must be the last character; with no newline at all, find gives npos and
    // this fails as well.
    EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "one line: " << p.err;
}

TEST(JsonView, PathsBecomeDisplayTextThatAlwaysPrints) {
    // The literal is split because b is a hex digit and would otherwise join the \xff escape. That
    // one bad byte becomes U+FFFD (ef bf bd), while the valid c3 a9 is kept.
    Inner in{path_display_text("/tmp/a\xff"
                               "b/\xc3\xa9"),
             std::nullopt};
    EXPECT_EQ(in.name,
              "/tmp/a\xef\xbf\xbd"
              "b/\xc3\xa9");
    const auto p = print(in);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out,
              "{\n  \"name\": \"/tmp/a\xef\xbf\xbd"
              "b/\xc3\xa9\"\n}\n");
}

TEST(JsonView, ArraysPrintInTheSameForm) {
    proto::StringSink out, err;
    // Both documents go to the same sink, so the expected text is "[]\n" followed directly by the
    // second array.
    EXPECT_EQ(print_json_document(proto::Json::array(), out, err), 0);
    EXPECT_EQ(print_json_document(proto::Json::array({1, "a"}), out, err), 0);
    EXPECT_EQ(out.str(), "[]\n[\n  1,\n  \"a\"\n]\n");
}

}  // namespace vyn::cli::json_view_test
