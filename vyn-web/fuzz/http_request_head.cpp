// The request-head reader of the HTTP servers, fed a client's bytes in the
// cuts the input chooses. Asserted: the outcome and the bytes taken do not
// depend on the cuts; the reader never holds more than one line past its
// bounds; a refusal carries one of the statuses HTTP has for it; a head it
// accepts is within every bound and carries nothing the grammar refuses (a
// method that is no token, a space or control byte in the target, a header
// name that is no token, CR, LF or NUL in a value), and its path is the
// target's up to the first "?".
#include <algorithm>
#include <string>

#include "harness.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/web/http/http_message.hpp"

namespace {

using vyn::web::HttpHeadReader;
namespace limits = vyn::proto::limits;

struct HeadRun {
    HttpHeadReader::State state = HttpHeadReader::State::NeedMore;
    std::size_t used = 0;
    std::size_t most_held = 0;
    HttpHeadReader reader;
};

void head_run_feed(HeadRun& run, std::string_view chunk) {
    if (run.state != HttpHeadReader::State::NeedMore) return;
    run.used += run.reader.feed(chunk);
    run.state = run.reader.state();
    run.most_held = std::max(run.most_held, run.reader.buffered());
}

}  // namespace

VYN_FUZZ_TARGET(http_request_head) {
    const auto cut = vyn::fuzz::cut_stream(data, size);
    HeadRun whole;
    head_run_feed(whole, cut.bytes);
    HeadRun pieces;
    for (std::string_view chunk : cut.chunks) {
        const std::size_t before = pieces.used;
        head_run_feed(pieces, chunk);
        // Bytes a chunk held past the head are the caller's: the reader took
        // only what it needed.
        VYN_FUZZ_CHECK(pieces.used - before <= chunk.size(), "never takes more than it was given");
    }
    VYN_FUZZ_CHECK(whole.state == pieces.state, "the same outcome however the bytes are cut");
    VYN_FUZZ_CHECK(whole.state != HttpHeadReader::State::Done || whole.used == pieces.used,
                   "the same bytes taken however they are cut");
    VYN_FUZZ_CHECK(pieces.most_held <= limits::http_request_line_bytes + limits::http_header_bytes + 2,
                   "never holds more than its bounds");

    if (whole.state == HttpHeadReader::State::Failed) {
        const auto status = whole.reader.error().status;
        VYN_FUZZ_CHECK(status == 400 || status == 414 || status == 431 || status == 505,
                       "a refusal HTTP has");
        VYN_FUZZ_CHECK(pieces.reader.error() == whole.reader.error(), "the same refusal however cut");
    }
    if (whole.state == HttpHeadReader::State::Done) {
        const auto& head = whole.reader.head();
        VYN_FUZZ_CHECK(vyn::web::http_is_token(head.method), "the method is a token");
        VYN_FUZZ_CHECK(!head.target.empty() && head.target.size() <= limits::http_request_line_bytes,
                       "the target is within the request line");
        for (char c : head.target)
            VYN_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                           "the target is visible ASCII");
        VYN_FUZZ_CHECK(head.minor_version == 0 || head.minor_version == 1, "HTTP/1.0 or HTTP/1.1");
        VYN_FUZZ_CHECK(head.headers.size() <= limits::http_header_count, "within the header count");
        std::size_t bytes = 0;
        for (const auto& h : head.headers) {
            VYN_FUZZ_CHECK(vyn::web::http_is_token(h.name), "a header name is a token");
            VYN_FUZZ_CHECK(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                           "no CR, LF or NUL in a value");
            VYN_FUZZ_CHECK(h.value.empty() || (h.value.front() != ' ' && h.value.back() != ' '),
                           "a value is trimmed");
            bytes += h.name.size() + h.value.size();
        }
        VYN_FUZZ_CHECK(bytes <= limits::http_header_bytes, "within the header bytes");
        VYN_FUZZ_CHECK(head.path.find('?') == std::string::npos, "the path stops at the query");
        VYN_FUZZ_CHECK(head.target.starts_with('/') ? head.target.starts_with(head.path) : true,
                       "an origin-form path is the target's start");
        VYN_FUZZ_CHECK(
            pieces.reader.head().target == head.target && pieces.reader.head().headers == head.headers,
            "the same head however cut");
    }
    return 0;
}
