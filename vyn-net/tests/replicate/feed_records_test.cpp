// The registry feed: which form a line reads as, what one subnet's push
// carries, and when the receiver's batcher hands records over.
#include "vyn/net/replicate/feed_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::net::replicate {
namespace {

// Takes the line without its newline, so callers holding an encoded line strip the last byte
// first. The raw result is returned so that tests can check the chosen variant as well as the
// refusal.
std::expected<RegistryFeedRecord, proto::RecordError> read_line(std::string_view line) {
    return wire::ndjson_decode_line<RegistryFeedRecord>(line);
}

constexpr std::string_view instance_json = R"({"node":"n1","status":"Active","epoch":3})";

TEST(RegistryFeedRecord, TellsTheFormsApartByTheirKeysInstanceFirst) {
    // The keys of both forms are present, with different values: the nested instance says n1 and
    // epoch 3, the outer label keys say n2 and epoch 9. Reading back n1 and 3 therefore shows
    // which form was chosen.
    const std::string both = R"({"subnet":"s","endpoint_id":"e","instance":)" + std::string(instance_json) +
                             R"(,"node":"n2","label":"L","epoch":9})";
    auto got = read_line(both);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(std::holds_alternative<RegistryUpdate>(*got));
    EXPECT_EQ(std::get<RegistryUpdate>(*got).instance.node, "n1");
    EXPECT_EQ(std::get<RegistryUpdate>(*got).instance.epoch, 3u);

    // The epoch is 2^64 - 1, the largest value the field can hold. A reader that went through a
    // double would not give it back exactly.
    auto label = read_line(R"({"subnet":"s","node":"n2","label":"L","epoch":18446744073709551615})");
    ASSERT_TRUE(label.has_value()) << label.error().text();
    EXPECT_EQ(std::get<NodeLabelUpdate>(*label), (NodeLabelUpdate{"s", "n2", "L", 18446744073709551615u}));

    // The instance's own array form reads here too.
    auto positional = read_line(R"({"subnet":"s","endpoint_id":"e","instance":["n1","Dormant",4]})");
    ASSERT_TRUE(positional.has_value()) << positional.error().text();
    EXPECT_EQ(std::get<RegistryUpdate>(*positional).instance.status, registry::Status::Dormant);

    // An instance that does not read leaves the label form to be tried.
    auto fallback =
        read_line(R"({"subnet":"s","endpoint_id":"e","instance":["n"],"node":"n","label":"L","epoch":2})");
    ASSERT_TRUE(fallback.has_value()) << fallback.error().text();
    EXPECT_TRUE(std::holds_alternative<NodeLabelUpdate>(*fallback));
}

TEST(RegistryFeedRecord, RefusesLinesThatFitNeitherForm) {
    const char* bad[] = {
        R"({"node":"n","label":"L","epoch":1})",                         // no subnet
        R"({"subnet":"s","node":"n","label":"L","epoch":-1})",           // negative epoch
        R"({"subnet":"s","node":"n","label":"L","epoch":1.5})",          // fractional epoch
        R"({"subnet":"s","node":"n","label":"L","epoch":1,"epoch":2})",  // repeated key
        R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n"}})",   // instance lacks its keys
        R"({"subnet":"s","endpoint_id":"e","instance":["n"]})",          // array form too short
        R"(["s","n","L",1])",
        "not json",
    };
    for (const char* line : bad)
        EXPECT_FALSE(read_line(line).has_value()) << line;
    auto neither = read_line(R"({"subnet":"s"})");
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error().text(), "data did not match any variant of untagged enum RegistryFeedRecord");
}

TEST(RegistryFeedRecord, RoundTripsThroughItsLine) {
    // One non-empty list is set on the instance so that the comparison after the round trip covers
    // more than default values.
    registry::Instance instance;
    instance.node = "n1";
    instance.epoch = 5;
    instance.shell_adapters = {"zsh"};
    const RegistryFeedRecord records[] = {RegistryUpdate{"s", "e", instance},
                                          NodeLabelUpdate{"s", "n1", "box", 6}};
    for (const auto& record : records) {
        const std::string line = wire::ndjson_encode_line(record);
        ASSERT_EQ(line.back(), '\n');
        // The encoder ends the line with a newline and the decoder is given the line alone, so the
        // last byte is cut off here.
        auto back = read_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(*back, record);
    }
    EXPECT_EQ(wire::ndjson_encode_line(RegistryFeedRecord{NodeLabelUpdate{"s", "n", "L", 7}}),
              "{\"subnet\":\"s\",\"node\":\"n\",\"label\":\"L\",\"epoch\":7}\n");
}

TEST(RegistryPushPayload, CarriesOneSubnetsRecordsInListOrderOrNothing) {
    registry::Instance instance;
    instance.node = "me";
    // The two subnets are interleaved as a, b, b, a and the forms are mixed. The push for a must
    // then be records 0 and 3 in that order, which also shows that records are not grouped by
    // form.
    const std::vector<RegistryFeedRecord> records = {
        RegistryUpdate{"a", "e1", instance}, NodeLabelUpdate{"b", "me", "L", 1},
        RegistryUpdate{"b", "e2", instance}, NodeLabelUpdate{"a", "me", "L", 2}};
    auto payload = registry_push_payload(records, "a");
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, wire::ndjson_encode_line(records[0]) + wire::ndjson_encode_line(records[3]));
    // A subnet without records gives no payload at all, not an empty string, so a caller can tell
    // that there is nothing to send.
    EXPECT_FALSE(registry_push_payload(records, "c").has_value());
    EXPECT_FALSE(registry_push_payload({}, "a").has_value());
}

// Builds count label lines whose node name and epoch both carry the running index: from 1000, the
// first is n1000 with epoch 1000. Each line ends in a newline, so results can be joined or
// delivered one after the other.
std::string label_lines(std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i)
        out += wire::ndjson_encode_line(
            RegistryFeedRecord{NodeLabelUpdate{"s", "n" + std::to_string(i), "L", i}});
    return out;
}

// Keeps each batch handed over. The sink captures this, so a Recorder must stay in place and
// outlive the batcher that uses it; the tests declare it first.
struct Recorder {
    std::vector<FeedBatch> batches;
    FeedBatcher::HandOver sink() {
        return [this](FeedBatch&& batch) { batches.push_back(std::move(batch)); };
    }
};

TEST(FeedBatcher, HandsOverAtTheThresholdAfterADeliveryAndTheRestAtTheEnd) {
    {
        Recorder seen;
        FeedBatcher batcher("peer-a", seen.sink());
        // The total grows 1000, 2000, 3000, 4000, 5000 and the one batch appears after the fifth
        // delivery. It holds all 5000 records, because the threshold is looked at after a whole
        // delivery and does not split one.
        for (std::size_t d = 0; d < 5; ++d) {
            batcher.deliver(label_lines(d * 1000, 1000));
            EXPECT_EQ(seen.batches.size(), d == 4 ? 1u : 0u) << "after delivery " << d + 1;
        }
        // Nothing is pending after the hand-over above, so the end must not add an empty second
        // batch.
        batcher.end();
        ASSERT_EQ(seen.batches.size(), 1u);
        EXPECT_EQ(seen.batches[0].size(), 5000u);
        EXPECT_EQ(seen.batches[0].peer, "peer-a");
        EXPECT_EQ(seen.batches[0].labels[4999].node, "n4999");  // stream order kept
    }
    {
        Recorder seen;
        FeedBatcher batcher("peer-a", seen.sink());
        // 4095 records stay pending, so the default threshold lies above that and, by the block
        // before, at no more than 5000. They come out when the stream ends.
        batcher.deliver(label_lines(0, 4095));
        EXPECT_TRUE(seen.batches.empty());
        batcher.end();
        ASSERT_EQ(seen.batches.size(), 1u);
        EXPECT_EQ(seen.batches[0].size(), 4095u);
        EXPECT_EQ(batcher.decoded(), 4095u);
    }
}

TEST(FeedBatcher, SplitsFormsJoinsCutLinesAndDropsWhatAStreamErrorCutOff) {
    Recorder seen;
    // The third argument lowers the threshold to 3, which the two labels and one instance below
    // reach together: both forms count towards the same total.
    FeedBatcher batcher("p", seen.sink(), 3);
    registry::Instance instance;
    instance.node = "p";
    const std::string lines =
        label_lines(0, 2) + "garbage\n" +
        wire::ndjson_encode_line(RegistryFeedRecord{RegistryUpdate{"s", "e", instance}});
    for (char c : lines)
        batcher.deliver(std::string_view(&c, 1));  // every cut point
    // The garbage line is dropped without ending the stream or counting as a record. Had it
    // counted, the batch would have gone out before the instance was read.
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].labels.size(), 2u);
    EXPECT_EQ(seen.batches[0].instances.size(), 1u);

    // Two whole records stay below the threshold of 3, so they are still pending when the failure
    // comes.
    batcher.deliver(label_lines(10, 2));
    batcher.deliver(label_lines(12, 1).substr(0, 5));  // unfinished: never read
    batcher.fail();
    batcher.end();
    // The failure discards the two pending labels, and the end that follows does not bring them
    // back. They still count as decoded: 3 from the first batch plus these 2 make 5.
    EXPECT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(batcher.decoded(), 5u);

    Recorder empty;
    FeedBatcher none("p", empty.sink());
    none.end();
    EXPECT_TRUE(empty.batches.empty());
}

}  // namespace
}  // namespace vyn::net::replicate
