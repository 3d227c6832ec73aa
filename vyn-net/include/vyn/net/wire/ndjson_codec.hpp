#pragma once
// The writer and line reader of ndjson.hpp over the record codec. Included
// only by the .cpp of a record family, which instantiates them once per record
// type it carries:
//
//     VYN_NDJSON_RECORD(WanMessage);   // in wanmsg.cpp, beside VYN_NDJSON_EXTERN in wanmsg.hpp

#include <nlohmann/json.hpp>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::net::wire {

// Compact JSON plus one line feed; text that is not UTF-8 becomes U+FFFD.
std::string ndjson_dump_line(const proto::Json& value);
// The strict peer-line parse, its error as a record error that quotes nothing.
std::expected<nlohmann::json, proto::RecordError> ndjson_parse_line(std::string_view line);

template <class R>
std::string ndjson_encode_line(const R& record) {
    return ndjson_dump_line(proto::encode_value(record));
}

template <class R>
std::expected<R, proto::RecordError> ndjson_decode_line(std::string_view line) {
    auto document = ndjson_parse_line(line);
    if (!document) return std::unexpected(std::move(document.error()));
    return proto::decode_value<R>(*document);
}

}  // namespace vyn::net::wire

#define VYN_NDJSON_RECORD(R)                                              \
    template std::string vyn::net::wire::ndjson_encode_line<R>(const R&); \
    template std::expected<R, vyn::proto::RecordError> vyn::net::wire::ndjson_decode_line<R>(std::string_view)
