#pragma once
// The requester's side of every one-request, one-reply family: after writing
// its request (and finishing its side), it waits for the first reply that
// decodes and reads nothing after it. The wait is a plain state machine fed by
// its caller with the stream's data, its end, its error and the clock, so the
// same rules hold for every family and a test drives it with a fake clock.
//
//     ReplyWait<WanReply> wait(now);
//     wait.on_data(chunk, now);            // or on_end / on_error / on_clock
//     if (wait.settled()) ... wait.result()->kind ...
//     sleep until wait.deadline()

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::wire {

// How the wait's budget runs: restarted by every chunk of data (the cross-node
// clients of the command line), or counted once from the start (rest, shell link).
enum class ReplyBudget { RestartsOnData, CountsOnce };

template <class R>
struct ReplyWaitResult {
    enum class Kind {
        Reply,   // the first record that decoded
        Ended,   // the stream ended before any reply
        Silent,  // the budget ran out first
        Failed,  // the stream reported an error first
    } kind = Kind::Ended;
    std::optional<R> reply;  // Reply
    std::string error;       // Failed: the stream's error text
};

template <class R>
class ReplyWait {
  public:
    using Clock = std::chrono::steady_clock;
    using Result = ReplyWaitResult<R>;

    explicit ReplyWait(Clock::time_point start,
                       std::chrono::milliseconds budget = proto::limits::peer_reply_wait,
                       ReplyBudget mode = ReplyBudget::RestartsOnData,
                       std::size_t line_cap = proto::limits::peer_line_bytes)
        : budget_(budget), mode_(mode), deadline_(start + budget), decoder_(line_cap) {}

    // Each returns the result once the wait is settled; the first result
    // stands, and nothing fed after it is read. A call at or past the deadline
    // settles the wait as silent before it looks at what it brings.
    const std::optional<Result>& on_data(std::string_view bytes, Clock::time_point now) {
        if (settle_if_late(now)) return result_;
        if (mode_ == ReplyBudget::RestartsOnData) deadline_ = now + budget_;
        if (auto reply = ndjson_decode_first(decoder_, bytes))
            result_.emplace(Result{Result::Kind::Reply, std::move(*reply), {}});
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
    // When the wait turns silent unless data comes first (RestartsOnData).
    Clock::time_point deadline() const { return deadline_; }
    // Bytes held for an unfinished line.
    std::size_t buffered() const { return decoder_.buffered(); }

  private:
    // True when the wait is settled, by now or before.
    bool settle_if_late(Clock::time_point now) {
        if (result_) return true;
        if (now < deadline_) return false;
        result_.emplace(Result{Result::Kind::Silent, std::nullopt, {}});
        return true;
    }

    std::chrono::milliseconds budget_;
    ReplyBudget mode_;
    Clock::time_point deadline_;
    NdjsonDecoder<R> decoder_;
    std::optional<Result> result_;
};

}  // namespace vyn::net::wire
