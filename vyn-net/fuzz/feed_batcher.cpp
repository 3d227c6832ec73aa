// The registry feed's batcher, fed a peer's stream in cuts: every record the
// lines hold is handed over exactly once, with the stream's peer, in stream
// order; no hand-over but the last is smaller than the threshold; and a
// stream error lets go of what was gathered since the last hand-over.
#include <string>
#include <vector>

#include "ndjson_properties.hpp"
#include "vyn/net/replicate/feed_records.hpp"

VYN_FUZZ_TARGET(feed_batcher) {
    using namespace vyn::net::replicate;
    using vyn::net::wire::ndjson_decode_batch;
    using vyn::net::wire::NdjsonDecoder;
    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    constexpr std::size_t threshold = 3;

    const bool fails = size % 2 == 1;  // half the inputs end in a stream error
    std::vector<FeedBatch> batches;
    // Both read the stream with one line cap: a line one of them keeps and the
    // other skips says nothing of the batcher.
    FeedBatcher batcher(
        "peer", [&](FeedBatch&& b) { batches.push_back(std::move(b)); }, threshold, vyn::fuzz::fuzz_line_cap);
    std::vector<RegistryFeedRecord> cut_records;
    NdjsonDecoder<RegistryFeedRecord> cut(vyn::fuzz::fuzz_line_cap);
    for (std::string_view chunk : in.chunks) {
        batcher.deliver(chunk);
        for (auto& r : ndjson_decode_batch(cut, chunk))
            cut_records.push_back(std::move(r));
    }
    VYN_FUZZ_CHECK(batcher.decoded() == cut_records.size(), "every decoded record is counted once");
    std::size_t before_end = 0;
    for (const auto& b : batches)
        before_end += b.size();
    const std::size_t gathered = batcher.gathered();
    VYN_FUZZ_CHECK(before_end + gathered == cut_records.size(), "nothing lost or doubled before the end");
    if (fails) batcher.fail();
    batcher.end();

    std::size_t handed = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        VYN_FUZZ_CHECK(batches[i].peer == "peer", "each batch names the stream's peer");
        VYN_FUZZ_CHECK(batches[i].size() > 0, "no empty hand-over");
        if (i + 1 < batches.size() || fails)
            VYN_FUZZ_CHECK(batches[i].size() >= threshold, "only the last hand-over is below the threshold");
        handed += batches[i].size();
    }
    VYN_FUZZ_CHECK(handed == (fails ? before_end : cut_records.size()),
                   "each record handed over exactly once; an error drops only the gathered rest");
    // Labels and instances each keep stream order.
    std::vector<NodeLabelUpdate> labels;
    std::vector<RegistryUpdate> instances;
    for (const auto& r : cut_records) {
        if (auto* u = std::get_if<RegistryUpdate>(&r))
            instances.push_back(*u);
        else
            labels.push_back(std::get<NodeLabelUpdate>(r));
    }
    std::size_t li = 0, ii = 0;
    for (const auto& b : batches) {
        for (const auto& l : b.labels)
            VYN_FUZZ_CHECK(li < labels.size() && labels[li++] == l, "labels in stream order");
        for (const auto& u : b.instances)
            VYN_FUZZ_CHECK(ii < instances.size() && instances[ii++] == u, "instances in stream order");
    }
    return 0;
}
