#pragma once
// The asking side of a serve-for: after its one ServeFor it waits for the
// owner's answer, its deadline counted once from the start. An end of the
// stream settles nothing: only an answer, a failure of the broker connection
// or the deadline does. A plain state machine fed by its caller, like the fetch's.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::webmsg {

inline constexpr std::string_view serve_for_other_record_text = "the owner answered a different record kind";

struct ServeForResult {
    enum class Kind {
        Served,      // `reply`
        OwnerError,  // the owner's WebErr: `message`, `refused`
        Failed,      // another record kind, or the broker connection failed: `message`
        Unanswered,  // the deadline passed first
    } kind = Kind::Unanswered;
    std::optional<ServeForReply> reply;
    std::string message;
    bool refused = false;
    bool operator==(const ServeForResult&) const = default;
};

class ServeForAsk {
  public:
    using Clock = std::chrono::steady_clock;

    ServeForAsk(Clock::time_point start, std::chrono::milliseconds budget = proto::limits::web_read_deadline,
                std::size_t line_cap = proto::limits::peer_line_bytes)
        : deadline_(start + budget), decoder_(line_cap) {}

    // Each returns the result once settled; the first one stands, and nothing
    // fed after it is read. A call at or past the deadline settles the ask as
    // unanswered first.
    const std::optional<ServeForResult>& on_data(std::string_view bytes, Clock::time_point now);
    const std::optional<ServeForResult>& on_end(Clock::time_point now) { return on_clock(now); }
    const std::optional<ServeForResult>& on_refused(std::string_view text, Clock::time_point now);
    const std::optional<ServeForResult>& on_read_error(std::string_view error, Clock::time_point now);
    const std::optional<ServeForResult>& on_clock(Clock::time_point now);

    bool settled() const { return result_.has_value(); }
    const std::optional<ServeForResult>& result() const { return result_; }
    Clock::time_point deadline() const { return deadline_; }

  private:
    bool settle_if_late(Clock::time_point now);

    Clock::time_point deadline_;
    wire::NdjsonDecoder<WebRecord> decoder_;
    std::optional<ServeForResult> result_;
};

}  // namespace vyn::net::webmsg
