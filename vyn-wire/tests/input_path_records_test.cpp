// The input-path exchange records: every key written in order, the outcome's
// tag read wherever it stands and only its own variant's keys read, errors that
// name what was expected, and repeats judged by the keys each record reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_table.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_repeats.hpp"
#include "vyn/wire/input_path_codec.hpp"

namespace vyn::wire {
namespace {

using test_support::expect_wire_table;
using test_support::written;

// A reply read by the rule the records keep: a repeat of a key they read refuses it.
std::expected<InputPathReply, proto::RecordError> read_reply(std::string_view text) {
    // RepeatedKeys is filled while the text is parsed, because a parsed object holds one value per
    // key: once `doc` exists, a second `url` can no longer be seen in it. The list therefore goes
    // to json_read first and to the decoder afterwards.
    proto::RepeatedKeys repeats;
    auto doc = proto::json_read<nlohmann::json>(text, {.repeats = &repeats});
    // A text that fails to parse leaves through the same error type as a record that does not fit,
    // so callers handle one kind of error.
    if (!doc) return std::unexpected(proto::RecordError::invalid(doc.error().text()));
    // Under ListedKeys a repeat counts when the record being read uses that key: a second `url`
    // under "registered" refuses the reply, a second `reason` under "missing" does not.
    return proto::decode_value_refusing_repeats<InputPathReply>(*doc, repeats, proto::RepeatRule::ListedKeys);
}

// Splices the outcome in as raw text, unquoted and unchecked, so a caller can put a wrong type
// there: "7" gives {"receipt_id":"r","results":[{"path":"/p","outcome":7}]}. The closing piece
// ends the result, the array and the reply.
std::string reply_with(std::string_view outcome) {
    return R"({"receipt_id":"r","results":[{"path":"/p","outcome":)" + std::string(outcome) + "}]}";
}

TEST(InputPathRecords, TheOutcomeIsReadByItsTagWhereverItStands) {
    // A row pairs the text read with the text expected when the record is written again; nullopt
    // marks a text the reader must refuse. "registered" needs both `url` and `expires_at_ms`, the
    // latter an unsigned whole number, so leaving it out, -1 and 1.5 are refused. Tags match by
    // case, so "Registered" is not one.
    expect_wire_table<InputPathReply>({
        {reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":5})"),
         reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":5})")},
        // The tag after the variant's keys reads the same.
        {reply_with(R"({"url":"u","expires_at_ms":5,"outcome":"registered"})"),
         reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":5})")},
        // "missing" reads nothing else: a stray reason is dropped.
        {reply_with(R"({"outcome":"missing","reason":"x"})"), reply_with(R"({"outcome":"missing"})")},
        {reply_with(R"({"outcome":"declined","reason":"INPUT_PATH_VIEWER","url":"u"})"),
         reply_with(R"({"outcome":"declined","reason":"INPUT_PATH_VIEWER"})")},
        {reply_with(R"({"outcome":"unanswered","reason":"INPUT_PATH_OWNER_UNANSWERED: timed out"})"),
         reply_with(R"({"outcome":"unanswered","reason":"INPUT_PATH_OWNER_UNANSWERED: timed out"})")},
        // Read as the broker will check it later: no path is no fault here.
        {R"({"receipt_id":"r","results":[]})", R"({"receipt_id":"r","results":[]})"},
        {reply_with(R"({"outcome":"registered","url":"u"})"), std::nullopt},
        {reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":-1})"), std::nullopt},
        {reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":1.5})"), std::nullopt},
        {reply_with(R"({"outcome":"Registered","url":"u","expires_at_ms":1})"), std::nullopt},
        {reply_with(R"({"outcome":"declined"})"), std::nullopt},
        {reply_with(R"({"reason":"x"})"), std::nullopt},
        {R"({"results":[]})", std::nullopt},
    });
    // The keys come in out of order and with an unknown `x`; they go out in the record's order
    // without it. `received_at_ms` has no default, and a lone path must still be sent as an array.
    expect_wire_table<InputPathRequest>({
        {R"({"paths":["/a","/b"],"received_at_ms":7,"session":"s","receipt_id":"r","x":1})",
         R"({"receipt_id":"r","session":"s","paths":["/a","/b"],"received_at_ms":7})"},
        {R"({"receipt_id":"r","session":"s","paths":["/a"]})", std::nullopt},
        {R"({"receipt_id":"r","session":"s","paths":"/a","received_at_ms":7})", std::nullopt},
    });
}

TEST(InputPathRecords, EveryKeyIsWrittenInItsOrder) {
    // One result per variant. The empty reason of "/d" must come out as "reason":"" and not
    // vanish, while "/b" has nothing to write but its tag.
    InputPathReply reply{"r",
                         {{"/a", input_path::Registered{"http://h/x", 9}},
                          {"/b", input_path::Missing{}},
                          {"/c", input_path::Declined{std::string(input_path_limit)}},
                          {"/d", input_path::Unanswered{""}}}};
    // Compared as exact text, since comparing parsed objects with sorted keys would not notice two
    // keys that changed places.
    EXPECT_EQ(
        written(reply),
        R"({"receipt_id":"r","results":[{"path":"/a","outcome":{"outcome":"registered","url":"http://h/x",)"
        R"("expires_at_ms":9}},{"path":"/b","outcome":{"outcome":"missing"}},{"path":"/c","outcome":)"
        R"({"outcome":"declined","reason":"INPUT_PATH_LIMIT"}},{"path":"/d","outcome":{"outcome":)"
        R"("unanswered","reason":""}}]})");
    // The empty list and the zero are written too. The reader refuses a request without
    // `received_at_ms`, so dropping the zero would give a text the record could not read back.
    EXPECT_EQ(written(InputPathRequest{"r", "s", {}, 0}),
              R"({"receipt_id":"r","session":"s","paths":[],"received_at_ms":0})");
}

TEST(InputPathRecords, ErrorsNameWhatWasExpected) {
    // A path runs from the outermost field inwards, with the array index in brackets. The tag's
    // path ends in `outcome.outcome` because the result's field and the tag inside it share that
    // name. A wrong type at the top has no path to give.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "expected struct InputPathReply"},
        {R"({"receipt_id":"r","results":[5]})", "field `results[0]`: expected struct InputPathResult"},
        {reply_with("7"), "field `results[0].outcome`: expected internally tagged enum InputPathOutcome"},
        {reply_with(R"({"outcome":"Registered"})"),
         R"(field `results[0].outcome.outcome`: expected one of "registered", "missing", "declined", "unanswered")"},
        {reply_with(R"({"url":"u"})"), "missing field `results[0].outcome.outcome`"},
        {reply_with(R"({"outcome":"registered","url":"u","expires_at_ms":-1})"),
         "field `results[0].outcome.expires_at_ms`: expected u64"},
        {reply_with(R"({"outcome":"registered","url":"u"})"),
         "missing field `results[0].outcome.expires_at_ms`"},
    };
    for (const auto& [text, error] : cases) {
        auto got = read_reply(text);
        // This has to end the test when it fails: error() may not be called on a result that holds
        // a value, and the next line calls it.
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().text(), error) << text;
    }
    // Goes straight to the decoder, with no list of repeats. "[1]" is valid JSON, so what fails is
    // the record's shape and not the parse.
    auto request = proto::decode_value<InputPathRequest>(nlohmann::json::parse("[1]"));
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().text(), "expected struct InputPathRequest");
}

TEST(InputPathRecords, ARepeatOfAKeyTheRecordReadsRefusesItAndOthersAreSkipped) {
    // The error names the object that holds the repeat and then the key, so a second `path` is
    // reported at `results[0]`. Equal values do not excuse a repeat, as the twice-given "missing"
    // tag shows.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"receipt_id":"r","receipt_id":"s","results":[]})", "duplicate field `receipt_id`"},
        {R"({"receipt_id":"r","results":[{"path":"/a","path":"/b","outcome":{"outcome":"missing"}}]})",
         "field `results[0]`: duplicate field `path`"},
        {reply_with(R"({"outcome":"registered","url":"u","url":"v","expires_at_ms":1})"),
         "field `results[0].outcome`: duplicate field `url`"},
        {reply_with(R"({"outcome":"missing","outcome":"missing"})"),
         "field `results[0].outcome`: duplicate field `outcome`"},
    };
    for (const auto& [text, error] : refused) {
        auto got = read_reply(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().text(), error) << text;
    }
    // Keys the record does not read, its own variant's included, may repeat.
    for (const std::string& text : {
             // `url` belongs to "registered", so under "declined" it counts as unread. The last
             // text repeats `x` and also `y` inside it: what lies below an unread key is not
             // judged either. It is wrapped in std::string because the braced list needs one
             // element type.
             reply_with(R"({"outcome":"missing","reason":"a","reason":"b"})"),
             reply_with(R"({"outcome":"declined","reason":"a","url":"u","url":"v"})"),
             std::string(R"({"receipt_id":"r","x":1,"x":{"y":1,"y":2},"results":[]})"),
         }) {
        auto got = read_reply(text);
        // The message after << is evaluated when the check fails and not otherwise, so error() is
        // not called on a result that holds a value.
        EXPECT_TRUE(got.has_value()) << text << ": " << got.error().text();
    }
}

}  // namespace
}  // namespace vyn::wire
