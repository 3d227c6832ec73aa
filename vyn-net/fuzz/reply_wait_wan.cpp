// The single-reply wait driven by a script of stream events from the input:
// data chunks, clock steps, the end and an error. Asserted: the first result
// stands; a reply is the first record a plain decoder finds in the same data;
// silence only at the deadline; the deadline restarts with data; the buffer
// stays within the cap plus one chunk.
#include <algorithm>
#include <chrono>
#include <optional>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/wire/reply_wait.hpp"
#include "vyn/net/wire/wanmsg.hpp"

namespace {

using vyn::net::wire::ReplyBudget;
using vyn::net::wire::WanReply;
using Wait = vyn::net::wire::ReplyWait<WanReply>;
using Kind = Wait::Result::Kind;

// Once the presence test has passed, an empty a means b is empty too, so both are dereferenced
// only when both hold a result.
bool same(const std::optional<Wait::Result>& a, const std::optional<Wait::Result>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->kind == b->kind && a->reply == b->reply && a->error == b->error);
}

}  // namespace

// The first byte sets up the wait and each later op byte drives one event. A plain decoder fed the
// same chunks predicts the reply.
VYN_FUZZ_TARGET(reply_wait_wan) {
    if (size < 1) return 0;
    using namespace std::chrono_literals;
    const auto mode = data[0] & 1 ? ReplyBudget::CountsOnce : ReplyBudget::RestartsOnData;
    // The budget runs from 1 to 40 seconds. A first byte of 5 has its low bit set, so the budget
    // counts once, and 5 >> 1 is 2, giving 3 seconds.
    const std::chrono::milliseconds budget = 1000ms * (1 + (data[0] >> 1) % 40);
    auto now = Wait::Clock::time_point{};
    Wait wait(now, budget, mode, vyn::fuzz::fuzz_line_cap);
    vyn::net::wire::NdjsonDecoder<WanReply> plain(vyn::fuzz::fuzz_line_cap);
    std::optional<WanReply> first_plain;
    std::optional<Wait::Result> seen;

    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        // Both are read before the event, which may settle the wait or move its deadline; the
        // checks below need the earlier state.
        const auto deadline_before = wait.deadline();
        const bool was_settled = wait.settled();
        switch (op & 3) {
            case 0: {  // data: the next (op >> 2) bytes
                // An op of 0x14 takes 5 bytes, or what is left of the input if that is less. A
                // chunk may be empty, and the deadline check holds for it as well.
                const std::size_t n = std::min<std::size_t>(op >> 2, size - at);
                const std::string_view chunk(reinterpret_cast<const char*>(data + at), n);
                at += n;
                const bool late = now >= deadline_before;
                wait.on_data(chunk, now);
                if (!was_settled && !late) {
                    // The plain decoder keeps its state between chunks, so a record split across
                    // them is still found. Feeding stops at the first record, which is the one the
                    // wait must report.
                    if (!first_plain) first_plain = vyn::net::wire::ndjson_decode_first(plain, chunk);
                    VYN_FUZZ_CHECK(mode == ReplyBudget::CountsOnce ? wait.deadline() == deadline_before
                                                                   : wait.deadline() == now + budget,
                                   "data restarts the budget, or leaves a budget counted once");
                    VYN_FUZZ_CHECK(wait.buffered() <= vyn::fuzz::fuzz_line_cap + chunk.size(),
                                   "the buffer stays within cap plus one chunk");
                }
                break;
            }
            case 1:  // the clock moves on by (op >> 2) * 250 ms
                // An op of 0x11 moves the clock by 4 * 250 ms, one second; the largest step is
                // 15.75 seconds.
                now += std::chrono::milliseconds(250 * (op >> 2));
                wait.on_clock(now);
                break;
            case 2:
                wait.on_end(now);
                break;
            case 3:
                wait.on_error("stream error", now);
                break;
        }
        // Events go on after the wait settles, to try to change its result; seen is set once and
        // stays the reference.
        if (was_settled) {
            VYN_FUZZ_CHECK(same(wait.result(), seen), "the first result stands");
            continue;
        }
        if (!wait.settled()) {
            // The comparison is strict: a clock standing exactly on the deadline must already have
            // settled the wait.
            VYN_FUZZ_CHECK(now < wait.deadline(), "a wait past its deadline is settled");
            continue;
        }
        seen = wait.result();
        switch (seen->kind) {
            case Kind::Reply:
                VYN_FUZZ_CHECK(first_plain && seen->reply == first_plain,
                               "the reply is the first record decoded");
                break;
            case Kind::Silent:
                VYN_FUZZ_CHECK(now >= deadline_before, "silent only at the deadline");
                break;
            case Kind::Ended:
                // Had a record been decoded earlier, the wait would have settled as a Reply, so
                // first_plain must still be empty here.
                VYN_FUZZ_CHECK((op & 3) == 2 && !first_plain, "ended only by the end, before any reply");
                break;
            case Kind::Failed:
                VYN_FUZZ_CHECK((op & 3) == 3 && !first_plain, "failed only by an error, before any reply");
                break;
        }
    }
    return 0;
}
