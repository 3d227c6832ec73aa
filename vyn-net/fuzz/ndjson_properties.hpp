#pragma once
// What every ndjson decoder target asserts, for any record type: the same
// records however the bytes are cut, a bounded buffer, no record from a line
// the plain parser refuses, and each record re-encoding to one line (one line
// feed, no carriage return) that decodes equal.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "vyn/net/wire/ndjson.hpp"

namespace vyn::fuzz {

// Small enough that inputs of a few hundred bytes reach it.
inline constexpr std::size_t fuzz_line_cap = 256;

template <class R>
int check_ndjson_decoder(const std::uint8_t* data, std::size_t size) {
    using namespace vyn::net::wire;
    const CutStream in = cut_stream(data, size);

    NdjsonDecoder<R> whole(fuzz_line_cap);
    const std::vector<R> records = ndjson_decode_batch(whole, in.bytes);
    VYN_FUZZ_CHECK(whole.buffered() <= fuzz_line_cap, "the buffer stays within the cap");

    NdjsonDecoder<R> cut(fuzz_line_cap);
    std::vector<R> again;
    for (std::string_view chunk : in.chunks) {
        for (auto& r : ndjson_decode_batch(cut, chunk))
            again.push_back(std::move(r));
        VYN_FUZZ_CHECK(cut.buffered() <= fuzz_line_cap + chunk.size(),
                       "the buffer stays within cap plus one chunk");
    }
    VYN_FUZZ_CHECK(again == records, "the same records however the bytes are cut");

    // Every line that gave a record is one the plain parser takes too, with no
    // byte-order mark; the decoder may refuse more, never less.
    std::size_t decoded_lines = 0;
    std::size_t from = 0;
    for (auto lf = in.bytes.find('\n'); lf != std::string_view::npos; lf = in.bytes.find('\n', from)) {
        const std::string_view line = in.bytes.substr(from, lf - from);
        from = lf + 1;
        if (line.size() > fuzz_line_cap || !ndjson_decode_line<R>(line)) continue;
        ++decoded_lines;
        VYN_FUZZ_CHECK(!line.starts_with("\xEF\xBB\xBF"), "no record from a line with a byte-order mark");
        VYN_FUZZ_CHECK(nlohmann::json::accept(line), "no record from a line the plain parser refuses");
    }
    VYN_FUZZ_CHECK(decoded_lines == records.size(), "one record per decodable line, no more");

    for (const R& r : records) {
        const std::string line = ndjson_encode_line(r);
        VYN_FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1, "a written record is one line");
        VYN_FUZZ_CHECK(line.find('\r') == std::string::npos, "a written record holds no carriage return");
        auto back = ndjson_decode_line<R>(std::string_view(line).substr(0, line.size() - 1));
        VYN_FUZZ_CHECK(back.has_value() && *back == r, "a written record decodes equal");
    }
    return 0;
}

}  // namespace vyn::fuzz
