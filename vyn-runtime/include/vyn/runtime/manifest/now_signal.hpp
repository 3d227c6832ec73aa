#pragma once
// `[io.now_signal]`: which now-signal categories an adapter wants from the
// situational feed, and how much of each. It narrows the feed and never adds to
// it; category names are not checked here (the feed ignores ones it lacks).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct NowSignalSpec {
    std::vector<std::string> only;           // when not empty, the only categories rendered
    std::vector<std::string> without;        // categories suppressed
    std::optional<std::uint64_t> max_lines;  // per poll and category

    friend bool operator==(const NowSignalSpec&, const NowSignalSpec&) = default;
};

// No key is required: an empty table, or an array of any length up to three,
// is a spec.
Read<NowSignalSpec> read_now_signal_spec(const Value& v);

}  // namespace vyn::runtime::manifest
