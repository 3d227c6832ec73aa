/*
 * Encodes and decodes the records of the registry feed and groups incoming ones into batches for a
 * receiver. A line carries either an instance update or a label update with no tag to say which,
 * so the decoder tells them apart by their fields. The batcher feeds bytes through its line
 * decoder, sorts the records into two lists and hands them over when enough have gathered or the
 * stream ends. After end or fail it takes no more bytes.
 */
#include "vyn/net/replicate/feed_records.hpp"

#include <utility>

#include "vyn/net/registry/registry_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"

namespace vyn::proto {

template <>
struct Codec<net::replicate::RegistryUpdate> {
    using R = net::replicate::RegistryUpdate;
    // With every field required, a label record cannot pass as an instance update, since it lacks
    // "endpoint_id" and "instance". This is what separates the two forms without a tag.
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("endpoint_id", &R::endpoint_id, always, required),
        field("instance", &R::instance, always, required),
    };
};

template <>
struct Codec<net::replicate::NodeLabelUpdate> {
    using R = net::replicate::NodeLabelUpdate;
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("node", &R::node, always, required),
        field("label", &R::label, always, required),
        field("epoch", &R::epoch, always, required),
    };
};

template <>
struct UntaggedUnion<net::replicate::RegistryFeedRecord> {
    static constexpr std::string_view expecting = "untagged enum RegistryFeedRecord";
};

}  // namespace vyn::proto

// Stands after the codec specialisations because they must be declared before an instantiation
// that uses them.
template std::string vyn::net::wire::ndjson_encode_line<vyn::net::replicate::RegistryFeedRecord>(
    const vyn::net::replicate::RegistryFeedRecord&);

namespace vyn::net::wire {

template <>
std::expected<replicate::RegistryFeedRecord, proto::RecordError>
ndjson_decode_line<replicate::RegistryFeedRecord>(std::string_view line) {
    auto document = ndjson_parse_line_with_repeats(line);
    if (!document) return std::unexpected(std::move(document.error()));
    nlohmann::json& value = document->value;
    // An instance in its array form is read as its object; one that does not
    // convert stays an array, fails the instance form, and the line is tried
    // as a label.
    if (value.is_object())
        if (auto instance = value.find("instance"); instance != value.end() && instance->is_array()) {
            // Works on a copy and puts it back only on success, so a failed conversion leaves the
            // line's value as it was parsed.
            nlohmann::json converted = *instance;
            if (registry::registry_positional_to_object(converted, registry::RegistryRecord::Instance))
                *instance = std::move(converted);
        }
    auto record = proto::decode_value_refusing_repeats<replicate::RegistryFeedRecord>(
        value, document->repeats, proto::RepeatRule::ListedKeys);
    // An error with no path concerns the record as a whole and gets the general message; one that
    // names a place keeps its own text.
    if (!record && record.error().path.empty())
        return std::unexpected(proto::RecordError::invalid(
            "data did not match any variant of untagged enum RegistryFeedRecord"));
    return record;
}

}  // namespace vyn::net::wire

namespace vyn::net::replicate {

// The view borrows from the record, so it must not outlive it.
std::string_view feed_record_subnet(const RegistryFeedRecord& record) {
    return std::visit([](const auto& r) -> std::string_view { return r.subnet; }, record);
}

// Records of other subnets are left out, and if none remain the result is nullopt, so callers
// never get an empty payload to send.
std::optional<std::string> registry_push_payload(std::span<const RegistryFeedRecord> records,
                                                 std::string_view subnet) {
    std::string out;
    for (const auto& record : records)
        if (feed_record_subnet(record) == subnet) out += wire::ndjson_encode_line(record);
    if (out.empty()) return std::nullopt;
    return out;
}

// A threshold of 0 is raised to 1, because a test against 0 would pass even for an empty batch and
// hand it over on each delivery.
FeedBatcher::FeedBatcher(std::string peer, HandOver hand_over, std::size_t threshold, std::size_t line_cap)
    : decoder_(line_cap), hand_over_(std::move(hand_over)), threshold_(threshold == 0 ? 1 : threshold) {
    batch_.peer = std::move(peer);
}

void FeedBatcher::deliver(std::string_view bytes) {
    if (closed_) return;
    for (auto& record : wire::ndjson_decode_batch(decoder_, bytes)) {
        ++decoded_;
        if (auto* update = std::get_if<RegistryUpdate>(&record))
            batch_.instances.push_back(std::move(*update));
        else
            batch_.labels.push_back(std::get<NodeLabelUpdate>(std::move(record)));
    }
    // Checked once per delivery, not per record, so a batch can exceed the threshold: with a
    // threshold of 10 and 8 held, a chunk of 5 hands over 13 together.
    if (batch_.size() >= threshold_) hand_over();
}

void FeedBatcher::end() {
    if (closed_) return;
    // Set before the hand-over, so a receiver that calls back into deliver or end returns at once,
    // and a second end does nothing.
    closed_ = true;
    if (batch_.size() != 0) hand_over();
}

// Discards the records still waiting; batches handed over earlier stand, and decoded_ still counts
// what was dropped.
void FeedBatcher::fail() {
    closed_ = true;
    batch_.labels.clear();
    batch_.instances.clear();
}

// The lists are swapped out before the receiver runs, so batch_ is already empty if the call leads
// back here. The peer is copied because later batches need it too.
void FeedBatcher::hand_over() {
    FeedBatch out;
    out.peer = batch_.peer;
    std::swap(out.labels, batch_.labels);
    std::swap(out.instances, batch_.instances);
    hand_over_(std::move(out));
}

}  // namespace vyn::net::replicate
