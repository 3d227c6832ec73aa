// The update records' exact lines, the optional values of Status, and the
// forms a reader refuses.
#include "vyn/net/update/upd_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::net::update {
namespace {

// Holds the update records to their exact text, reads each line back into an equal record, and
// lists lines the reader must refuse. Status gets extra attention because its values may be
// absent, which a line can express by leaving the key out or by null.
TEST(UpdRecord, WritesKindAndUpdIdFirstAndReadsBack) {
    // Absent Status values drop their keys from the line, while an empty data_b64 is still
    // written. metadata_json travels as a quoted string, not as a nested object, so its inner
    // quotes are escaped. The total 18446744073709551615 is 2^64 - 1 and must come back exactly;
    // passing through a double would round it up to 2^64.
    const std::pair<UpdRecord, const char*> cases[] = {
        {Query{"upd-7", 3, "stable"},
         R"({"kind":"query","upd_id":"upd-7","current_version":3,"channel":"stable"})"},
        {Offer{"upd-7", "{\"v\":1}", "AB"},
         R"({"kind":"offer","upd_id":"upd-7","metadata_json":"{\"v\":1}","signature_hex":"AB"})"},
        {UpToDate{"upd-7"}, R"({"kind":"up_to_date","upd_id":"upd-7"})"},
        {Fetch{"upd-7"}, R"({"kind":"fetch","upd_id":"upd-7"})"},
        {FetchArtifact{"upd-7", "x86_64-pc-windows-msvc"},
         R"({"kind":"fetch_artifact","upd_id":"upd-7","platform":"x86_64-pc-windows-msvc"})"},
        {StatusQuery{"x"}, R"({"kind":"status_query","upd_id":"x"})"},
        {Status{"x", {}, {}, {}, {}}, R"({"kind":"status","upd_id":"x"})"},
        {Status{"x", "stable", 4, 3, "rejected:bad"},
         R"({"kind":"status","upd_id":"x","channel":"stable","staged_version":4,"applied_version":3,"last_outcome":"rejected:bad"})"},
        {Chunk{"upd-7", 0, ""}, R"({"kind":"chunk","upd_id":"upd-7","offset":0,"data_b64":""})"},
        {Done{"upd-7", 18446744073709551615u},
         R"({"kind":"done","upd_id":"upd-7","total":18446744073709551615})"},
        {Err{"upd-7", "artifact unreadable: no complete staged update"},
         R"({"kind":"err","upd_id":"upd-7","message":"artifact unreadable: no complete staged update"})"},
    };
    for (const auto& [record, line] : cases) {
        EXPECT_EQ(wire::ndjson_encode_line(record), std::string(line) + "\n");
        auto back = wire::ndjson_decode_line<UpdRecord>(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(*back, record);
    }
    // Null reads as absent, so this line gives the same record as {"kind":"status","upd_id":"x"},
    // the form the writer uses. The kind is also found when it is not the first key.
    auto nulls = wire::ndjson_decode_line<UpdRecord>(
        R"({"upd_id":"x","kind":"status","channel":null,"staged_version":null,"applied_version":null,"last_outcome":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(std::get<Status>(*nulls), (Status{"x", {}, {}, {}, {}}));
}

TEST(UpdRecord, RefusesWordsNumbersAndRepeats) {
    // Numbers must be plain non-negative integers: "1" in quotes and 1e3 are refused, even though
    // 1e3 equals 1000. An optional value is still checked when present, so a staged_version of 2.5
    // fails the line instead of counting as absent. A query, unlike a status, cannot leave out its
    // version.
    const char* bad[] = {
        R"({"kind":"up-to-date","upd_id":"x"})",
        R"({"kind":"Query","upd_id":"x","current_version":1,"channel":"c"})",
        R"({"kind":"query","upd_id":"x","current_version":"1","channel":"c"})",
        R"({"kind":"query","upd_id":"x","current_version":1e3,"channel":"c"})",
        R"({"kind":"query","upd_id":"x","current_version":-1,"channel":"c"})",
        R"({"kind":"query","upd_id":"x","channel":"c"})",
        R"({"kind":7,"upd_id":"x"})",
        R"({"upd_id":"x"})",
        R"({"kind":"fetch","upd_id":"x","upd_id":"y"})",
        R"({"kind":"status","upd_id":"x","staged_version":2.5})",
        R"({"kind":"done","upd_id":"x","total":18446744073709551616})",
    };
    for (const char* line : bad)
        EXPECT_FALSE(wire::ndjson_decode_line<UpdRecord>(line).has_value()) << line;
    // Keys match by exact case, so Upd_id is an unknown key to skip and not a repeat of upd_id,
    // and the first value stands.
    auto misspelt = wire::ndjson_decode_line<UpdRecord>(R"({"kind":"fetch","upd_id":"x","Upd_id":"y"})");
    ASSERT_TRUE(misspelt.has_value());
    EXPECT_EQ(std::get<Fetch>(*misspelt).upd_id, "x");
}

}  // namespace
}  // namespace vyn::net::update
