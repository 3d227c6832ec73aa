#pragma once
// The line framing of peer streams: each record is one compact JSON object
// followed by one line feed. Readers feed a stream's bytes, in arrival order,
// to one decoder of the record type they expect there and get the records of
// the lines that became complete; a line that does not decode is dropped
// without a trace, and the lines around it still count.
//
// The writer and the line reader of a record type are instantiated in its
// family's .cpp (VYN_NDJSON_RECORD in ndjson_codec.hpp) and declared extern in
// its header (VYN_NDJSON_EXTERN), so this header carries no JSON library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/record_error.hpp"

namespace vyn::net::wire {

// Cuts a stream's bytes into lines. An unfinished line is kept up to `cap`
// bytes; a line longer than that (its line feed not counted) is dropped up to
// its line feed, however its bytes were cut, so the buffer never holds more
// than `cap` bytes between two feeds.
class LineFramer {
  public:
    explicit LineFramer(std::size_t cap = proto::limits::peer_line_bytes) : cap_(cap) {}

    // Calls `on_line(std::string_view)` with each line that `bytes` completes,
    // without its line feed, in order. When it returns false, feeding stops
    // after that line and the bytes after it stay for the next feed.
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line);

    // Bytes held for lines not yet handed out.
    std::size_t buffered() const { return buf_.size(); }
    // Lines dropped for passing the cap.
    std::uint64_t lines_too_long() const { return too_long_; }
    std::size_t cap() const { return cap_; }

  private:
    template <class OnLine>
    void feed_fresh(std::string_view bytes, OnLine& on_line);

    std::size_t cap_;
    std::string buf_;          // the start of an unfinished line (or, after a stop, unread bytes)
    bool discarding_ = false;  // inside a line past the cap: drop up to its line feed
    bool stopped_ = false;     // buf_ holds bytes after a line the consumer stopped at
    std::uint64_t too_long_ = 0;
};

// The reading state of one stream for one record type: created empty, fed by
// the stream's one consumer, dropped with it. Bytes of an unfinished last line
// are lost with the decoder.
template <class R>
class NdjsonDecoder {
  public:
    explicit NdjsonDecoder(std::size_t line_cap = proto::limits::peer_line_bytes) : framer_(line_cap) {}
    LineFramer& framer() { return framer_; }
    std::size_t buffered() const { return framer_.buffered(); }

  private:
    LineFramer framer_;
};

// The bytes of one line: the record as compact JSON, keys in its table's
// order, then one line feed. Never fails: text that is not UTF-8 is written
// with U+FFFD in its place.
template <class R>
std::string ndjson_encode_line(const R& record);

// One line (without its line feed) as a record: the strict peer-line parse
// (vyn-store/strict_json.hpp) and the record's reader. The error names a
// field or the fault, never a value.
template <class R>
std::expected<R, proto::RecordError> ndjson_decode_line(std::string_view line);

// Appends `bytes` and returns the records of every line that became complete
// and decodes, in line order.
template <class R>
std::vector<R> ndjson_decode_batch(NdjsonDecoder<R>& decoder, std::string_view bytes) {
    std::vector<R> out;
    decoder.framer().feed(bytes, [&](std::string_view line) {
        if (auto record = ndjson_decode_line<R>(line)) out.push_back(std::move(*record));
        return true;
    });
    return out;
}

// As ndjson_decode_batch, stopping at the first record that decodes: lines
// after it are not parsed, and their bytes stay in the decoder.
template <class R>
std::optional<R> ndjson_decode_first(NdjsonDecoder<R>& decoder, std::string_view bytes) {
    std::optional<R> out;
    decoder.framer().feed(bytes, [&](std::string_view line) {
        if (auto record = ndjson_decode_line<R>(line)) out.emplace(std::move(*record));
        return !out.has_value();
    });
    return out;
}

template <class OnLine>
void LineFramer::feed(std::string_view bytes, OnLine&& on_line) {
    if (stopped_) {
        // Rare: a consumer that stopped and feeds again reads what it left first.
        std::string pending = std::move(buf_);
        buf_.clear();
        stopped_ = false;
        pending.append(bytes);
        feed_fresh(pending, on_line);
        return;
    }
    feed_fresh(bytes, on_line);
}

template <class OnLine>
void LineFramer::feed_fresh(std::string_view bytes, OnLine& on_line) {
    std::size_t pos = 0;
    auto stop_here = [&](std::size_t from) {
        buf_.assign(bytes.substr(from));
        stopped_ = !buf_.empty();
    };
    if (discarding_) {
        const auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) return;
        discarding_ = false;
        pos = lf + 1;
    }
    if (!buf_.empty()) {
        const auto lf = bytes.find('\n', pos);
        const std::size_t more = (lf == std::string_view::npos ? bytes.size() : lf) - pos;
        if (buf_.size() + more > cap_) {
            buf_.clear();
            ++too_long_;
            if (lf == std::string_view::npos) {
                discarding_ = true;
                return;
            }
        } else {
            buf_.append(bytes.substr(pos, more));
            if (lf == std::string_view::npos) return;
            std::string line = std::move(buf_);
            buf_.clear();
            if (!on_line(std::string_view(line))) {
                stop_here(lf + 1);
                return;
            }
        }
        pos = lf + 1;
    }
    while (pos < bytes.size()) {
        const auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) break;
        const std::string_view line = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.size() > cap_) {
            ++too_long_;
            continue;
        }
        if (!on_line(line)) {
            stop_here(pos);
            return;
        }
    }
    if (pos >= bytes.size()) return;
    const std::string_view tail = bytes.substr(pos);
    if (tail.size() > cap_) {
        ++too_long_;
        discarding_ = true;
        return;
    }
    buf_.assign(tail);
}

}  // namespace vyn::net::wire

// In a family's header, for each record type it carries.
#define VYN_NDJSON_EXTERN(R)                                                                         \
    extern template std::string vyn::net::wire::ndjson_encode_line<R>(const R&);                     \
    extern template std::expected<R, vyn::proto::RecordError> vyn::net::wire::ndjson_decode_line<R>( \
        std::string_view)
