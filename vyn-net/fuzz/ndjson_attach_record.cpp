// Both ends' decoder of attach records, fed a peer's stream: the properties
// of every line decoder, and how listing repeats relates to the parses around
// it (the same records as from the parsed value, values never changed by the
// repeat rule, and a line without repeats read as the refusing parse reads it).
#include "ndjson_properties.hpp"
#include "vyn/net/attach/attach_record.hpp"
#include "vyn/store/strict_json.hpp"

VYN_FUZZ_TARGET(ndjson_attach_record) {
    using vyn::net::attach::attach_record_from_value;
    using vyn::net::attach::AttachRecord;
    vyn::fuzz::check_ndjson_decoder<AttachRecord>(data, size);

    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    std::size_t from = 0;
    for (auto lf = in.bytes.find('\n'); lf != std::string_view::npos; lf = in.bytes.find('\n', from)) {
        const std::string_view line = in.bytes.substr(from, lf - from);
        from = lf + 1;
        const auto record = vyn::net::wire::ndjson_decode_line<AttachRecord>(line);
        const auto listed = vyn::store::parse_peer_line_with_repeats(line);
        if (!listed) {
            VYN_FUZZ_CHECK(!record, "no record from a line that does not parse");
            continue;
        }
        const auto from_value = attach_record_from_value(listed->value, listed->repeats);
        VYN_FUZZ_CHECK(from_value.has_value() == record.has_value(),
                       "a line and its parsed value read alike");
        if (record) {
            VYN_FUZZ_CHECK(*from_value == *record, "a line and its parsed value give the same record");
            const auto last_wins = attach_record_from_value(listed->value);
            VYN_FUZZ_CHECK(last_wins && *last_wins == *record,
                           "the repeat rule refuses, never changes a value");
        }
        const auto refusing = vyn::store::parse_peer_line(line);
        VYN_FUZZ_CHECK(refusing.has_value() == listed->repeats.empty(),
                       "the refusing parse refuses exactly the lines with a repeat");
        if (refusing) {
            const auto plain = attach_record_from_value(*refusing);
            VYN_FUZZ_CHECK(plain.has_value() == record.has_value() && (!record || *plain == *record),
                           "a line without repeats reads as the refusing parse reads it");
        }
    }
    return 0;
}
