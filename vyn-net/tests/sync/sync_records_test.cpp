// The sync records' exact lines and the forms a reader refuses.
#include "vyn/net/sync/sync_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::net::sync {
namespace {

// Holds the sync records to their exact text in both directions, then tries lines the reader must
// turn down. Each table row runs through the same encode, decode and compare steps, so a changed
// key, key order or spacing fails on the whole line.
TEST(SyncRecord, WritesEveryKeyInOrderAndReadsItBack) {
    // Empty lists and maps are written as [] and {} rather than left out.
    const std::pair<SyncRecord, const char*> cases[] = {
        {Request{"pull-1", {}, {}}, R"({"kind":"request","sync_id":"pull-1","refs":[],"have_tips":{}})"},
        {Request{"pull-1", {"a-x", "p-y"}, {{"a-x", "c0ffee"}}},
         R"({"kind":"request","sync_id":"pull-1","refs":["a-x","p-y"],"have_tips":{"a-x":"c0ffee"}})"},
        {Deny{"pull-1", {"z"}, "refused: not synced/visible to this origin"},
         R"({"kind":"deny","sync_id":"pull-1","refs":["z"],"message":"refused: not synced/visible to this origin"})"},
        {Chunk{"pull-1", 65536, "AA=="},
         R"({"kind":"chunk","sync_id":"pull-1","offset":65536,"data_b64":"AA=="})"},
        {Done{"pull-1", 0, {}}, R"({"kind":"done","sync_id":"pull-1","total":0,"refs":[]})"},
        {Err{"pull-1", "bundle failed: x"},
         R"({"kind":"err","sync_id":"pull-1","message":"bundle failed: x"})"},
    };
    for (const auto& [record, line] : cases) {
        // The encoder ends the line with a newline, while the decoder below gets it without one.
        EXPECT_EQ(wire::ndjson_encode_line(record), std::string(line) + "\n");
        auto back = wire::ndjson_decode_line<SyncRecord>(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(*back, record);
    }
}

TEST(SyncRecord, RefusesBadWordsKeysAndNumbers) {
    // Each line is one step from a valid record: a capital in the kind, a missing key, a wrong
    // type. The total 18446744073709551616 is 2^64, one more than 64 bits hold, and a repeated
    // offset is refused though both values are valid numbers.
    const char* bad[] = {
        R"({"kind":"Done","sync_id":"p","total":0,"refs":[]})",
        R"({"kind":"pull","sync_id":"p"})",
        R"({"sync_id":"p","total":0,"refs":[]})",
        R"({"kind":"done","sync_id":"p","refs":[]})",
        R"({"kind":"done","sync_id":"p","total":-1,"refs":[]})",
        R"({"kind":"done","sync_id":"p","total":1.5,"refs":[]})",
        R"({"kind":"done","sync_id":"p","total":18446744073709551616,"refs":[]})",
        R"({"kind":"chunk","sync_id":"p","offset":0,"data_b64":"AA==","offset":1})",
        R"({"kind":"request","sync_id":"p","refs":"a-x","have_tips":{}})",
    };
    for (const char* line : bad)
        EXPECT_FALSE(wire::ndjson_decode_line<SyncRecord>(line).has_value()) << line;
    // Key order is free when reading, and an unknown key is skipped, unlike a repeated or missing
    // one.
    auto extra =
        wire::ndjson_decode_line<SyncRecord>(R"({"refs":[],"total":3,"sync_id":"p","kind":"done","x":1})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(std::get<Done>(*extra).total, 3u);
}

}  // namespace
}  // namespace vyn::net::sync
