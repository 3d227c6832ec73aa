// The live-agent host's idle drains of an endpoint whose session types
// nothing (its translation program faulted and was given up): each failed
// drain waits twice as long as the last before the next, and after the last
// try the host drains it no more until something that could mend it changes:
// its spool (a new message, or one taken by a send's own drain) or its
// adapter's translation program. A drain that types something, or an
// endpoint with nothing due, starts it over.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/daemon/parked_drain.hpp"

namespace vyn::daemon {

// What could mend an endpoint whose drains type nothing, as it stood.
struct DrainMarks {
    std::optional<SpoolFiles> spool;
    std::optional<std::string> program;  // broker::translation_program_mark of its adapter
    // Why no drain could take its delivery turn (store::delivery_turn_refusal):
    // moved away, it is drained at once.
    std::optional<std::string> turn_refused;
    bool operator==(const DrainMarks&) const = default;
};

class DrainBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    // The tries of a failing endpoint; the waits after them are
    // `first_wait`, twice that, and so on.
    static constexpr std::uint32_t tries = 5;
    static constexpr std::chrono::seconds first_wait{10};

    // Whether drains of `id` failed lately (its marks are then worth reading).
    bool failing(std::string_view id) const;
    // Whether the host may drain `id` now: not failing, its wait is over, or
    // its marks changed since the last failed drain.
    bool may_try(std::string_view id, Clock::time_point now, const DrainMarks& marks);
    // A drain typed nothing; `after` as the marks stood once it ended. The
    // line to log when this was the last try.
    std::optional<std::string> typed_nothing(std::string_view id, Clock::time_point now, DrainMarks after);
    // A drain typed something, or nothing is due: the endpoint starts over.
    void forget(std::string_view id);

  private:
    struct Failing {
        std::uint32_t failed = 0;
        Clock::time_point next{};
        DrainMarks marks;
    };
    mutable std::mutex mu_;
    std::map<std::string, Failing, std::less<>> failing_;
};

}  // namespace vyn::daemon
