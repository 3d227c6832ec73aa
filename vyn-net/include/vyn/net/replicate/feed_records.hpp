#pragma once
// The registry feed: a one-way stream on which a node publishes, for one
// subnet, the endpoints it hosts and its display label. The lines carry no
// kind word; the receiver tells the two records apart by their keys, and a
// line with the keys of both is an instance record. This unit holds the
// records, the sender's payload and the receiver's batcher; what the registry
// host makes of a batch (membership, the peer's identity, epochs) is its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::replicate {

// One endpoint instance in one subnet.
struct RegistryUpdate {
    std::string subnet;
    std::string endpoint_id;
    registry::Instance instance;  // read and written by the instance's own rules
    bool operator==(const RegistryUpdate&) const = default;
};

// One node's display label in one subnet; a larger epoch is newer.
struct NodeLabelUpdate {
    std::string subnet;
    std::string node;
    std::string label;
    std::uint64_t epoch = 0;
    bool operator==(const NodeLabelUpdate&) const = default;
};

// A feed line: exactly the JSON of the record it holds.
using RegistryFeedRecord = std::variant<RegistryUpdate, NodeLabelUpdate>;

std::string_view feed_record_subnet(const RegistryFeedRecord& record);

// The bytes of one write to a peer for `subnet`: the records of that subnet,
// in list order; none when no record is of the subnet (no stream is opened).
std::optional<std::string> registry_push_payload(std::span<const RegistryFeedRecord> records,
                                                 std::string_view subnet);

// What the receiver hands to the registry host at once, with the peer the
// stream was authenticated as: the host applies the labels, then the
// instances, and judges each against that peer.
struct FeedBatch {
    std::string peer;
    std::vector<NodeLabelUpdate> labels;
    std::vector<RegistryUpdate> instances;
    std::size_t size() const { return labels.size() + instances.size(); }
};

// The receiving side of one feed stream. Each decoded record is handed over
// exactly once: in a batch after the delivery that brought the gathered count
// to `threshold` or more, or at the end of the stream. A stream that fails
// drops what was gathered since the last hand-over; what went before stays.
// A line longer than `line_cap` is skipped, as the stream's decoder skips it.
class FeedBatcher {
  public:
    using HandOver = std::function<void(FeedBatch&&)>;
    FeedBatcher(std::string peer, HandOver hand_over,
                std::size_t threshold = proto::limits::registry_feed_batch_records,
                std::size_t line_cap = proto::limits::peer_line_bytes);

    void deliver(std::string_view bytes);
    // The end of the stream: the rest, when there is any. An unfinished last line is not read.
    void end();
    // The stream's error: gathered records are let go.
    void fail();

    // Records decoded so far, ignored or stale ones included (the served report counts them).
    std::uint64_t decoded() const { return decoded_; }
    std::size_t gathered() const { return batch_.size(); }

  private:
    void hand_over();

    wire::NdjsonDecoder<RegistryFeedRecord> decoder_;
    HandOver hand_over_;
    std::size_t threshold_;
    FeedBatch batch_;
    std::uint64_t decoded_ = 0;
    bool closed_ = false;
};

}  // namespace vyn::net::replicate

// The feed line reader tries the instance record first, then the label record,
// and reads the instance by its own rules (its array form included).
namespace vyn::net::wire {
template <>
std::expected<replicate::RegistryFeedRecord, proto::RecordError>
ndjson_decode_line<replicate::RegistryFeedRecord>(std::string_view line);
}  // namespace vyn::net::wire

extern template std::string vyn::net::wire::ndjson_encode_line<vyn::net::replicate::RegistryFeedRecord>(
    const vyn::net::replicate::RegistryFeedRecord&);
