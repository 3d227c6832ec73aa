// The notification push: its lines, their order, and the rows left home.
#include "vyn/net/notif/notif_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/store/notif/notif_json.hpp"

namespace vyn::net::notif {
namespace {

// Fixes the fields that neither ordering nor filtering looks at, so rows made here differ just in
// id, creation time and scope.
store::NotifRow make_row(std::string id, std::uint64_t created,
                         store::NotifScope scope = store::NotifScope::Subnet) {
    store::NotifRow row;
    row.notif_id = std::move(id);
    row.subnet = "s";
    row.kind = "ping";
    row.from_id = "e1";
    row.body = "b";
    row.created_ms = created;
    row.scope = scope;
    return row;
}

// Spells out the wrapper by hand, newline included, so the encoder is held to a fixed text.
std::string line_of(const store::NotifRow& row) {
    return "{\"kind\":\"row\",\"row\":" + store::notif_row_text(row) + "}\n";
}

TEST(NotifRecord, WrapsTheRowUnderItsTagAndReadsTheTagAnywhere) {
    auto row = make_row("n:1", 10);
    row.dismissed = true;
    EXPECT_EQ(wire::ndjson_encode_line(NotifRecord{Row{row}}), line_of(row));

    const std::string row_text = store::notif_row_text(row);
    // The tag comes last and an unknown key stands before it: decoding must depend on neither.
    auto back = wire::ndjson_decode_line<NotifRecord>("{\"row\":" + row_text + ",\"v\":2,\"kind\":\"row\"}");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(std::get<Row>(*back).row, row);

    // In turn: an unknown tag, no tag, a row given twice, a row lacking fields, no row.
    const std::string bad[] = {
        "{\"kind\":\"rows\",\"row\":" + row_text + "}",
        "{\"row\":" + row_text + "}",
        "{\"kind\":\"row\",\"row\":" + row_text + ",\"row\":" + row_text + "}",
        "{\"kind\":\"row\",\"row\":{\"notif_id\":\"x\"}}",
        "{\"kind\":\"row\"}",
    };
    for (const auto& line : bad)
        EXPECT_FALSE(wire::ndjson_decode_line<NotifRecord>(line).has_value()) << line;
}

TEST(NotifPushPayload, OrdersByCreationThenIdAndLeavesNodeRowsOut) {
    const auto a = make_row("n:2", 5), b = make_row("n:1", 7), c = make_row("n:0", 7);
    const auto local = make_row("n:9", 1, store::NotifScope::Node);
    // Given out of order. Time 5 leads although its id is the highest of the three; the two rows
    // at 7 tie, so n:0 goes before n:1. The Node row, at time 1, would come first if it were not
    // dropped.
    auto payload = notif_push_payload({b, local, c, a});
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, line_of(a) + line_of(c) + line_of(b));

    // The receiver reads the same three however the bytes are cut.
    for (std::size_t cut = 0; cut <= payload->size(); ++cut) {
        // The decoder must keep a half line from the first batch until the second completes it.
        // The cuts at 0 and at the full size make one batch empty.
        wire::NdjsonDecoder<NotifRecord> decoder;
        auto got = wire::ndjson_decode_batch(decoder, std::string_view(*payload).substr(0, cut));
        auto more = wire::ndjson_decode_batch(decoder, std::string_view(*payload).substr(cut));
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), 3u) << cut;
        EXPECT_EQ(std::get<Row>(got[1]).row, c);
    }

    // Nothing to send gives no payload at all, rather than an empty one.
    EXPECT_FALSE(notif_push_payload({}).has_value());
    EXPECT_FALSE(notif_push_payload({local}).has_value());
}

}  // namespace
}  // namespace vyn::net::notif
