#pragma once
// What the targets of the one-request, one-reply families assert besides the
// decoder's own properties: a claimed node id (a string, null or absent)
// never changes the record a line gives; and the readings of the requesters,
// fed the single-reply wait driven by a script of stream events.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::fuzz {

// Every line of the stream that decodes gives the same record with the key
// `claim` set to a node id, set to null, or taken out.
template <class R>
void check_claim_never_changes(const std::uint8_t* data, std::size_t size, const char* claim) {
    using namespace vyn::net::wire;
    const std::string_view bytes = cut_stream(data, size).bytes;
    std::size_t from = 0;
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', from)) {
        const std::string_view line = bytes.substr(from, lf - from);
        from = lf + 1;
        const auto record = ndjson_decode_line<R>(line);
        if (!record) continue;
        auto object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object()) continue;
        for (int variant = 0; variant < 3; ++variant) {
            auto changed = object;
            if (variant == 0) changed[claim] = "0123456789abcdef0123456789abcdef";
            if (variant == 1) changed[claim] = nullptr;
            if (variant == 2) changed.erase(claim);
            const auto again =
                ndjson_decode_line<R>(changed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            VYN_FUZZ_CHECK(again.has_value() && *again == *record,
                           "a claimed node id never changes the record");
        }
    }
}

// Drives a single-reply wait with the script of reply_wait_wan (first byte:
// the budget's mode and length; then ops: data, clock steps, end, error) and
// calls `settled(result)` once with the result that stands.
template <class R, class OnSettled>
void run_reply_script(const std::uint8_t* data, std::size_t size, OnSettled&& settled) {
    using vyn::net::wire::ReplyBudget;
    using Wait = vyn::net::wire::ReplyWait<R>;
    if (size < 1) return;
    using namespace std::chrono_literals;
    const auto mode = data[0] & 1 ? ReplyBudget::CountsOnce : ReplyBudget::RestartsOnData;
    const std::chrono::milliseconds budget = 1000ms * (1 + (data[0] >> 1) % 40);
    auto now = typename Wait::Clock::time_point{};
    Wait wait(now, budget, mode, fuzz_line_cap);
    std::size_t at = 1;
    while (at < size && !wait.settled()) {
        const std::uint8_t op = data[at++];
        switch (op & 3) {
            case 0: {
                const std::size_t n = std::min<std::size_t>(op >> 2, size - at);
                wait.on_data(std::string_view(reinterpret_cast<const char*>(data + at), n), now);
                at += n;
                break;
            }
            case 1:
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
    }
    if (wait.settled()) settled(*wait.result());
}

}  // namespace vyn::fuzz
