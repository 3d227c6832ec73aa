#include "vyn/net/wire/ndjson_codec.hpp"

#include "vyn/store/strict_json.hpp"

namespace vyn::net::wire {

std::string ndjson_dump_line(const proto::Json& value) {
    // The library's default throws on text that is not UTF-8 (a path from a
    // Linux file name, say); a line is always written, with U+FFFD in its place.
    std::string line = value.dump(-1, ' ', false, proto::Json::error_handler_t::replace);
    line += '\n';
    return line;
}

std::expected<nlohmann::json, proto::RecordError> ndjson_parse_line(std::string_view line) {
    auto document = store::parse_peer_line(line);
    if (!document) return std::unexpected(proto::RecordError::invalid(document.error().text_without_input()));
    return std::move(*document);
}

}  // namespace vyn::net::wire
