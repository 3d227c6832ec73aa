// The serving side's first-request read of the four request/reply families,
// driven by a script of stream events from the input: data chunks, clock
// steps, the end and an error. Asserted: at most one request is served per
// stream and the first result stands; the request is the first one a plain
// decoder finds in the same data, replies skipped; silence only at the
// deadline, which data never moves; the buffer stays within the cap plus one
// chunk.
#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/digestpull/digest_pull_record.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/serveprobe/serve_probe_record.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"
#include "vyn/net/wire/first_request.hpp"

namespace {

template <class V>
int run_first_request_read(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    using Read = vyn::net::wire::FirstRequestRead<V>;
    using Kind = typename Read::Result::Kind;
    using Request = typename Read::Request;
    const std::chrono::milliseconds budget = 1000ms * (1 + (data[0] >> 2) % 40);
    auto now = typename Read::Clock::time_point{};
    Read read(now, budget, vyn::fuzz::fuzz_line_cap);
    vyn::net::wire::NdjsonDecoder<V> plain(vyn::fuzz::fuzz_line_cap);
    std::optional<Request> first_plain;
    std::optional<Kind> seen;
    std::optional<Request> served;

    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        const bool was_settled = read.settled();
        const bool late = now >= *read.deadline();
        switch (op & 3) {
            case 0: {  // data: the next (op >> 2) bytes
                const std::size_t n = std::min<std::size_t>(op >> 2, size - at);
                const std::string_view chunk(reinterpret_cast<const char*>(data + at), n);
                at += n;
                read.on_data(chunk, now);
                if (!was_settled && !late) {
                    if (!first_plain) {
                        for (auto& record : vyn::net::wire::ndjson_decode_batch(plain, chunk)) {
                            if (record.index() != 0) continue;
                            first_plain = std::get<0>(std::move(record));
                            break;
                        }
                    }
                    VYN_FUZZ_CHECK(read.buffered() <= vyn::fuzz::fuzz_line_cap + chunk.size(),
                                   "the buffer stays within cap plus one chunk");
                }
                break;
            }
            case 1:  // the clock moves on by (op >> 2) * 250 ms
                now += std::chrono::milliseconds(250 * (op >> 2));
                read.on_clock(now);
                break;
            case 2:
                read.on_end(now);
                break;
            case 3:
                read.on_error("stream error", now);
                break;
        }
        VYN_FUZZ_CHECK(*read.deadline() == typename Read::Clock::time_point{} + budget,
                       "the deadline counts once from the start");
        if (was_settled) {
            VYN_FUZZ_CHECK(read.result()->kind == *seen && read.result()->request == served,
                           "the first result stands: one request at most per stream");
            continue;
        }
        if (!read.settled()) {
            VYN_FUZZ_CHECK(now < *read.deadline(), "a read past its deadline is settled");
            continue;
        }
        seen = read.result()->kind;
        served = read.result()->request;
        switch (*seen) {
            case Kind::Request:
                VYN_FUZZ_CHECK(first_plain && served == first_plain, "the request served is the first one");
                break;
            case Kind::Silent:
                VYN_FUZZ_CHECK(late || now >= *read.deadline(), "silent only at the deadline");
                break;
            case Kind::Ended:
                VYN_FUZZ_CHECK((op & 3) == 2 && !first_plain, "ended only by the end, before any request");
                break;
            case Kind::Failed:
                VYN_FUZZ_CHECK((op & 3) == 3 && !first_plain, "failed only by an error, before any request");
                break;
        }
    }
    return 0;
}

}  // namespace

VYN_FUZZ_TARGET(first_request_read) {
    if (size < 1) return 0;
    switch (data[0] & 3) {
        case 0:
            return run_first_request_read<vyn::net::rest::RestRecord>(data, size);
        case 1:
            return run_first_request_read<vyn::net::digestpull::DigestPullRecord>(data, size);
        case 2:
            return run_first_request_read<vyn::net::shelllink::ShellLinkRecord>(data, size);
        default:
            return run_first_request_read<vyn::net::serveprobe::ServeProbeRecord>(data, size);
    }
}
