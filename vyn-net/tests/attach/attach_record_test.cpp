// The attach records: their exact written lines, one reading table over the
// variants (defaults, ranges, nulls, unknown and repeated keys, nested
// records), errors that name what was expected and never a value, and the
// first record read from a value parsed before.
#include "vyn/net/attach/attach_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyn/proto/limits.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::net::attach {
namespace {

using wire::ndjson_decode_batch;
using wire::ndjson_decode_line;
using wire::ndjson_encode_line;
using wire::NdjsonDecoder;

std::expected<AttachRecord, proto::RecordError> read(std::string_view line) {
    return ndjson_decode_line<AttachRecord>(line);
}

std::string write(const AttachRecord& record) {
    std::string line = ndjson_encode_line(record);
    EXPECT_TRUE(line.ends_with('\n'));
    line.pop_back();
    return line;
}

TEST(AttachRecord, ABareRequestReadsWithItsDefaultsAndIsWrittenWithoutThem) {
    auto got = read(R"({"kind":"request","session_id":7,"from_seq":0})");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const auto* request = std::get_if<Request>(&*got);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(*request,
              (Request{7, 0, AttachIntent::Control, std::nullopt, 0, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(write(*got), R"({"kind":"request","session_id":7,"from_seq":0,"intent":"control"})");
}

TEST(AttachRecord, IsWrittenKindFirstLeavingOutAbsentFalseAndZeroKeys) {
    const std::pair<AttachRecord, const char*> cases[] = {
        {Request{1, 0, AttachIntent::Take, "ep", 5, "123456", true, AttachClientIdentity{"0.70.0", "linux"}},
         R"({"kind":"request","session_id":1,"from_seq":0,"intent":"take","endpoint_id":"ep","gen":5,)"
         R"("code":"123456","seal_ceremony":true,"client":{"version":"0.70.0","platform":"linux"}})"},
        {Request{1, 2, AttachIntent::Viewer, std::nullopt, 5, std::nullopt, false, std::nullopt},
         R"({"kind":"request","session_id":1,"from_seq":2,"intent":"viewer","gen":5})"},
        {Exit{}, R"({"kind":"exit","code":null})"},
        {Exit{-1}, R"({"kind":"exit","code":-1})"},
        {ClientPolicy{}, R"({"kind":"client_policy","policies":[]})"},
        {ClientPolicy{{{"0.63.0", {"windows"}, {AttachIntent::Control, AttachIntent::Take}, "why"}}},
         R"({"kind":"client_policy","policies":[{"minimum_version":"0.63.0","platforms":["windows"],)"
         R"("roles":["control","take"],"reason":"why"}]})"},
        {Output{3, "aGk="}, R"({"kind":"output","seq":3,"data_b64":"aGk="})"},
        {Input{"", 9}, R"({"kind":"input","data_b64":"","op_id":9})"},
        {Resize{24, 80}, R"({"kind":"resize","rows":24,"cols":80})"},
        {Size{65535, 0}, R"({"kind":"size","rows":65535,"cols":0})"},
        {Notice{"hi"}, R"({"kind":"notice","text":"hi"})"},
        {Displaced{"node-b"}, R"({"kind":"displaced","by":"node-b"})"},
        {SealCeremony{4, "Yw==", "lab", std::nullopt, std::nullopt, std::nullopt, false},
         R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"Yw==","subnet":"lab"})"},
        {SealCeremony{4, "Yw==", "lab", "d", "cA==", "ab", true},
         R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"Yw==","subnet":"lab","destination":"d",)"
         R"("payload_to_sign_b64":"cA==","fido2_node":"ab","offer_enroll":true})"},
        {SealCeremonyCode{4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"kind":"seal_ceremony_code","ceremony_id":4})"},
        {SealCeremonyCode{4, "123456", std::nullopt, "pk", "tpm"},
         R"({"kind":"seal_ceremony_code","ceremony_id":4,"code":"123456","enroll_pubkey_hex":"pk",)"
         R"("enroll_backend_kind":"tpm"})"},
        {SealCeremonyResult{4, "refused", "wrong code"},
         R"({"kind":"seal_ceremony_result","ceremony_id":4,"outcome":"refused","detail":"wrong code"})"},
        {InputPaths{{"r", "s", {"/a"}, 7}},
         R"({"kind":"input_paths","request":{"receipt_id":"r","session":"s","paths":["/a"],"received_at_ms":7}})"},
        {InputPathsReply{{"r", {{"/a", ::vyn::wire::input_path::Missing{}}}}},
         R"({"kind":"input_paths_reply","reply":{"receipt_id":"r","results":[{"path":"/a","outcome":)"
         R"({"outcome":"missing"}}]}})"},
    };
    for (const auto& [record, line] : cases) {
        EXPECT_EQ(write(record), line);
        auto back = read(line);
        ASSERT_TRUE(back.has_value()) << line << ": " << back.error().text();
        EXPECT_EQ(*back, record) << line;
    }
}

TEST(AttachRecord, OneReadingTableOverTheVariants) {
    struct Case {
        const char* line;
        const char* read_as;  // the record written back, or the error
    } cases[] = {
        // "kind" is exact, present and a string; it may come last.
        {R"({"kind":"Request","session_id":1,"from_seq":0})",
         R"(field `kind`: expected one of "request", "output", "input", "input_paths", "input_paths_reply", )"
         R"("resize", "size", "exit", "notice", "client_policy", "displaced", "seal_ceremony", )"
         R"("seal_ceremony_code", "seal_ceremony_result")"},
        {R"({"kind":"ping"})", nullptr},
        {R"({"kind":7,"text":"a"})", nullptr},
        {R"({"session_id":1,"from_seq":0})", "missing field `kind`"},
        {R"({"seq":3,"data_b64":"","kind":"output","extra":1})",
         R"({"kind":"output","seq":3,"data_b64":""})"},
        {R"({"kind":"size","rows":24,"cols":80,"seq":9})", R"({"kind":"size","rows":24,"cols":80})"},
        // Ranges and types.
        {R"({"kind":"resize","rows":70000,"cols":80})", "field `rows`: expected u16"},
        {R"({"kind":"resize","rows":-1,"cols":80})", "field `rows`: expected u16"},
        {R"({"kind":"resize","rows":24.0,"cols":80})", "field `rows`: expected u16"},
        {R"({"kind":"exit","code":2147483648})", "field `code`: expected i32"},
        {R"({"kind":"exit","code":-2147483648})", R"({"kind":"exit","code":-2147483648})"},
        {R"({"kind":"output","seq":-0,"data_b64":""})", "field `seq`: expected u64"},
        {R"({"kind":"input","data_b64":""})", "missing field `op_id`"},
        // A null stands for absence only where a key may be absent.
        {R"({"kind":"request","session_id":7,"from_seq":0,"gen":null})", "field `gen`: expected u64"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"intent":null})",
         R"(field `intent`: expected one of "viewer", "control", "take")"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"seal_ceremony":null})",
         "field `seal_ceremony`: expected a boolean"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"endpoint_id":null,"client":null})",
         R"({"kind":"request","session_id":7,"from_seq":0,"intent":"control"})"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"intent":"Viewer"})",
         R"(field `intent`: expected one of "viewer", "control", "take")"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"intent":1})",
         R"(field `intent`: expected one of "viewer", "control", "take")"},
        {R"({"kind":"exit"})", R"({"kind":"exit","code":null})"},
        {R"({"kind":"exit","code":null})", R"({"kind":"exit","code":null})"},
        {R"({"kind":"seal_ceremony_code","ceremony_id":4,"code":null})",
         R"({"kind":"seal_ceremony_code","ceremony_id":4})"},
        {R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"","subnet":"s","offer_enroll":false})",
         R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"","subnet":"s"})"},
        {R"({"kind":"client_policy"})", "missing field `policies`"},
        // Repeats: a key of the variant or "kind" fails; others are skipped however often they come.
        {R"({"kind":"notice","text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"kind":"notice","kind":"notice","text":"a"})", "duplicate field `kind`"},
        {R"({"kind":"notice","text":"a","x":1,"x":2,"x":{"y":1,"y":1},"seq":1,"seq":2})",
         R"({"kind":"notice","text":"a"})"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"code":"1","code":"2"})", "duplicate field `code`"},
        // Nested records: their own keys may not repeat, unknown ones may.
        {R"({"kind":"request","session_id":7,"from_seq":0,"client":{"version":"1.0.0","version":"1.0.1",)"
         R"("platform":"linux"}})",
         "field `client`: duplicate field `version`"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"client":{"version":"1.0.0","platform":"linux",)"
         R"("arch":"x","arch":"y"}})",
         R"({"kind":"request","session_id":7,"from_seq":0,"intent":"control","client":{"version":"1.0.0",)"
         R"("platform":"linux"}})"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"client":{"version":"1.0.0"}})",
         "missing field `client.platform`"},
        {R"({"kind":"request","session_id":7,"from_seq":0,"client":"linux"})",
         "field `client`: expected struct AttachClientIdentity"},
        {R"({"kind":"client_policy","policies":[5]})",
         "field `policies[0]`: expected struct AttachClientPolicy"},
        {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":["Viewer"],)"
         R"("reason":"r"}]})",
         R"(field `policies[0].roles[0]`: expected one of "viewer", "control", "take")"},
        {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":[],)"
         R"("reason":"r","reason":"s"}]})",
         "field `policies[0]`: duplicate field `reason`"},
        {R"({"kind":"input_paths_reply","reply":{"receipt_id":"r","results":[{"path":"/a","outcome":)"
         R"({"reason":"x","reason":"y","outcome":"missing"}}]}})",
         R"({"kind":"input_paths_reply","reply":{"receipt_id":"r","results":[{"path":"/a","outcome":)"
         R"({"outcome":"missing"}}]}})"},
        {R"({"kind":"input_paths_reply","reply":{"receipt_id":"r","results":[{"path":"/a","outcome":)"
         R"({"outcome":"declined","reason":"x","reason":"y"}}]}})",
         "field `reply.results[0].outcome`: duplicate field `reason`"},
        {R"({"kind":"input_paths","request":{"receipt_id":"r","session":"s","paths":[],"paths":[],)"
         R"("received_at_ms":1}})",
         "field `request`: duplicate field `paths`"},
        // A key of another variant is unknown here, repeated or not.
        {R"({"kind":"size","rows":1,"cols":2,"request":{"paths":1,"paths":2},"text":"a","text":"b"})",
         R"({"kind":"size","rows":1,"cols":2})"},
        // Not an object at all.
        {"[1]", "expected internally tagged enum AttachRecord"},
        {R"({"kind":"notice","text":"a"} x)", nullptr},
    };
    for (const auto& c : cases) {
        auto got = read(c.line);
        if (c.read_as == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.line;
            continue;
        }
        const std::string seen = got ? write(*got) : got.error().text();
        EXPECT_EQ(seen, c.read_as) << c.line;
    }
}

TEST(AttachRecord, NoErrorQuotesTheBringUpCode) {
    for (const char* line : {
             R"({"kind":"request","session_id":"x","from_seq":0,"code":"SECRET-CODE"})",
             R"({"kind":"request","session_id":1,"from_seq":0,"code":"SECRET-CODE","code":"SECRET-CODE"})",
             R"({"kind":"request","session_id":1,"from_seq":0,"code":["SECRET-CODE"]})",
             R"({"kind":"request","session_id":1,"from_seq":0,"code":"SECRET-CODE" oops})",
             R"({"kind":"request","session_id":1,"from_seq":-1,"code":"SECRET-CODE"})",
         }) {
        auto got = read(line);
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error().text().find("SECRET"), std::string::npos) << got.error().text();
    }
}

TEST(AttachRecord, TheFirstRecordReadsFromTheValueParsedBefore) {
    // With the repeats the earlier parse listed, the value reads by the line's rules.
    const char* line = R"({"kind":"request","from_seq":0,"session_id":1,"session_id":2})";
    auto parsed = store::parse_peer_line_with_repeats(line);
    ASSERT_TRUE(parsed.has_value());
    auto refused = attach_record_from_value(parsed->value, parsed->repeats);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "duplicate field `session_id`");
    // Without them, a repeated key holds its last value.
    auto read_anyway = attach_record_from_value(parsed->value);
    ASSERT_TRUE(read_anyway.has_value());
    EXPECT_EQ(std::get<Request>(*read_anyway).session_id, 2u);
    EXPECT_EQ(attach_record_word(*read_anyway), "request");
}

TEST(AttachRecord, ALineIsBoundedInDepthAndLength) {
    // Nesting counts every open container, the record's own object included.
    auto notice_with_depth = [](std::size_t depth) {
        return R"({"kind":"notice","text":"a","x":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(read(notice_with_depth(proto::limits::json_depth)).has_value());
    auto deep = read(notice_with_depth(proto::limits::json_depth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text(), "JSON nested deeper than 64 levels");

    // A line past the decoder's cap is dropped whole, the lines around it kept.
    const std::string fits = R"({"kind":"notice","text":")" + std::string(64, 'a') + R"("})";
    const std::string too_long = R"({"kind":"notice","text":")" + std::string(65, 'b') + R"("})";
    NdjsonDecoder<AttachRecord> decoder(fits.size());
    auto records = ndjson_decode_batch(decoder, fits + "\n" + too_long + "\n" + fits + "\n");
    EXPECT_EQ(records,
              (std::vector<AttachRecord>{Notice{std::string(64, 'a')}, Notice{std::string(64, 'a')}}));
    EXPECT_EQ(decoder.framer().lines_too_long(), 1u);
}

TEST(AttachRecord, ABatchKeepsTheLinesThatReadAndDropsTheRest) {
    NdjsonDecoder<AttachRecord> decoder;
    const std::string stream = R"({"kind":"output","seq":1,"data_b64":"YQ=="})"
                               "\n"
                               R"({"kind":"notice","text":"a","text":"b"})"
                               "\n"
                               "not json\n"
                               R"({"kind":"resize","rows":70000,"cols":1})"
                               "\n"
                               R"({"kind":"output","seq":2,"data_b64":"Yg==","x":1,"x":2})"
                               "\n"
                               R"({"kind":"exit")";
    std::vector<AttachRecord> records;
    for (std::size_t at = 0; at < stream.size(); at += 7)
        for (auto& r : ndjson_decode_batch(decoder, std::string_view(stream).substr(at, 7)))
            records.push_back(std::move(r));
    EXPECT_EQ(records, (std::vector<AttachRecord>{Output{1, "YQ=="}, Output{2, "Yg=="}}));
    records = ndjson_decode_batch(decoder, "}\n");
    EXPECT_EQ(records, std::vector<AttachRecord>{Exit{}});
}

}  // namespace
}  // namespace vyn::net::attach
