// The serve-for asker driven by a script of stream events (as web_fetch_ask's).
// Asserted: the first result stands; the end of the stream settles nothing;
// unanswered only at the deadline, which data never moves; a served result
// comes only from a serve_for_reply line that a plain decoder reads too.
#include <algorithm>
#include <chrono>
#include <optional>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/webmsg/serve_for_ask.hpp"

// Replays the input as a sequence of events against one asker: the first byte sets the budget, and
// each later op byte picks an event and, for data and clock steps, its size. Time is a local value
// that moves only on clock ops, so a given input replays the same way. The first settled result is
// kept and compared after each later event, and a served one is checked against a separate decode
// of the bytes fed.
VYN_FUZZ_TARGET(serve_for_ask) {
    using namespace std::chrono_literals;
    using namespace vyn::net::webmsg;
    using Kind = ServeForResult::Kind;
    if (size < 1) return 0;
    const auto start = ServeForAsk::Clock::time_point{};
    // Gives 1 to 40 seconds: a first byte of 41 leaves 41 % 40 = 1, so 2000 ms.
    const std::chrono::milliseconds budget = 1000ms * (1 + data[0] % 40);
    auto now = start;
    ServeForAsk ask(start, budget, vyn::fuzz::fuzz_line_cap);
    VYN_FUZZ_CHECK(ask.deadline() == start + budget, "the deadline counts from the start");
    std::optional<ServeForResult> first;
    std::string fed;

    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        // Taken before the event, so the checks below can tell a result this event caused from one
        // already standing.
        const bool was_settled = ask.settled();
        switch (op & 7) {
            case 0:
            case 4: {
                // The op's upper five bits ask for 0 to 31 bytes, clamped to what is left of the
                // input.
                const std::size_t n = std::min<std::size_t>(op >> 3, size - at);
                const std::string_view chunk(reinterpret_cast<const char*>(data + at), n);
                at += n;
                // Bytes arriving once settled or at the deadline are left out, since the replay
                // below must hold only what could have earned the result.
                if (!was_settled && now < start + budget) fed.append(chunk);
                ask.on_data(chunk, now);
                break;
            }
            case 1:
            case 5:
                // Op 0x29 has low bits 1 and upper bits 5, so it steps 1250 ms; upper bits of 0
                // tick without moving time.
                now += std::chrono::milliseconds(250 * (op >> 3));
                ask.on_clock(now);
                break;
            case 2:
                ask.on_end(now);
                // An end delivered at or past the deadline may settle the ask, by the clock.
                VYN_FUZZ_CHECK(was_settled || ask.settled() == (now >= start + budget),
                               "the end settles nothing before the deadline");
                break;
            case 3:
                ask.on_refused("NET_REFUSED: x", now);
                break;
            default:
                ask.on_read_error("reset", now);
                break;
        }
        VYN_FUZZ_CHECK(ask.deadline() == start + budget, "data never moves the deadline");
        if (first) VYN_FUZZ_CHECK(ask.result() == first, "the first result stands");
        if (!first && ask.settled()) {
            first = ask.result();
            if (first->kind == Kind::Unanswered)
                VYN_FUZZ_CHECK(now >= start + budget, "unanswered only at the deadline");
            if (first->kind == Kind::Served) {
                bool seen = false;
                vyn::net::wire::NdjsonDecoder<WebRecord> plain(vyn::fuzz::fuzz_line_cap);
                for (auto& r : vyn::net::wire::ndjson_decode_batch(plain, fed))
                    if (!seen && !std::holds_alternative<ServeFor>(r)) {
                        seen = true;
                        VYN_FUZZ_CHECK(std::get_if<ServeForReply>(&r) &&
                                           *std::get_if<ServeForReply>(&r) == *first->reply,
                                       "served by the first answer a plain decoder reads");
                    }
                // Without this, a served result with no answer in the fed bytes would pass the
                // loop unchecked.
                VYN_FUZZ_CHECK(seen, "served by a line of the stream");
            }
        }
    }
    return 0;
}
