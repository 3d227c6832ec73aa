#pragma once
// The serving side of the request/reply families tagged "request" | "reply"
// (rest, digest pull, shell link, serve probe): it reads the stream until the
// first request, skipping replies and lines that do not decode, serves that
// request alone and reads nothing after it, not even the rest of the chunk
// that brought it. Like ReplyWait it is a plain state machine fed by its
// caller with the stream's data, its end, its error and the clock; its
// deadline counts once from the start.
//
//     FirstRequestRead<RestRecord> read(now, client_read_deadline);
//     read.on_data(chunk, now);           // or on_end / on_error / on_clock
//     if (read.settled()) ... read.result()->request ...
//
// Each family's record is std::variant<Request, Reply>, the request first.
// Its requester waits on wire::ReplyWait over the family's reply-only line
// type, std::variant<Reply> tagged "reply", so a request record on the
// stream is skipped there the same way.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::wire {

// The serving side's local error when the stream ends before a request; it
// writes nothing on the stream then.
inline constexpr std::string_view stream_ended_before_request = "stream ended before a request";

// The detail of a "fail" reply to an endpoint id from a peer that breaks the
// endpoint-id rule, or none when the id passes: `endpoint id "<id>" refused: `
// and the rule's text, the id in quoted form with its control characters
// escaped. Such an id is never resolved to an endpoint or a directory.
inline std::optional<std::string> endpoint_id_refusal(std::string_view id) {
    auto checked = proto::validate_endpoint_id(id);
    if (checked) return std::nullopt;
    return "endpoint id " + proto::string_debug_form(id) + " refused: " + checked.error().text();
}

template <class V>
struct FirstRequestResult {
    using Request = std::variant_alternative_t<0, V>;
    enum class Kind {
        Request,  // the first request on the stream
        Ended,    // the stream ended first: stream_ended_before_request
        Silent,   // the deadline passed first
        Failed,   // the stream reported an error first
    } kind = Kind::Ended;
    std::optional<Request> request;  // Request
    std::string error;               // Failed: the stream's error text
};

template <class V>
class FirstRequestRead {
  public:
    using Clock = std::chrono::steady_clock;
    using Result = FirstRequestResult<V>;
    using Request = typename Result::Request;

    // No budget: the serving connection has no read deadline, and only the
    // stream's end or error settles the read.
    explicit FirstRequestRead(Clock::time_point start, std::optional<std::chrono::milliseconds> budget,
                              std::size_t line_cap = proto::limits::peer_line_bytes)
        : decoder_(line_cap) {
        if (budget) deadline_ = start + *budget;
    }

    // Each returns the result once the read is settled; the first result
    // stands and nothing fed after it is read. A call at or past the deadline
    // settles the read as silent before it looks at what it brings.
    const std::optional<Result>& on_data(std::string_view bytes, Clock::time_point now) {
        if (settle_if_late(now)) return result_;
        decoder_.framer().feed(bytes, [&](std::string_view line) {
            auto record = ndjson_decode_line<V>(line);
            if (!record || record->index() != 0) return true;  // undecodable, or a reply: skipped
            result_.emplace(Result{Result::Kind::Request, std::get<0>(std::move(*record)), {}});
            return false;
        });
        return result_;
    }
    const std::optional<Result>& on_end(Clock::time_point now) {
        if (!settle_if_late(now)) result_.emplace(Result{Result::Kind::Ended, std::nullopt, {}});
        return result_;
    }
    const std::optional<Result>& on_error(std::string text, Clock::time_point now) {
        if (!settle_if_late(now))
            result_.emplace(Result{Result::Kind::Failed, std::nullopt, std::move(text)});
        return result_;
    }
    const std::optional<Result>& on_clock(Clock::time_point now) {
        settle_if_late(now);
        return result_;
    }

    bool settled() const { return result_.has_value(); }
    const std::optional<Result>& result() const { return result_; }
    // When the read turns silent; none without a budget.
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // Bytes held for an unfinished line (or left behind the request).
    std::size_t buffered() const { return decoder_.buffered(); }

  private:
    bool settle_if_late(Clock::time_point now) {
        if (result_) return true;
        if (!deadline_ || now < *deadline_) return false;
        result_.emplace(Result{Result::Kind::Silent, std::nullopt, {}});
        return true;
    }

    std::optional<Clock::time_point> deadline_;
    NdjsonDecoder<V> decoder_;
    std::optional<Result> result_;
};

}  // namespace vyn::net::wire
