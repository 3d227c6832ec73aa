#pragma once
// `[io]`: the adapter's IO-funnel declaration (may the core parse its turn
// output for short forms) and its standing tuning of the now-signal feed.

#include <optional>

#include "vyn/runtime/manifest/now_signal.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Io {
    // The adapter's own parsers are gone, so the core may parse its ingest. Off
    // unless declared, so that upgrading the core never makes two parsers read
    // the same output.
    bool compliance = false;
    std::optional<bool> shortform;  // false opts out of core-side short forms; none counts as true
    std::optional<NowSignalSpec> now_signal;

    friend bool operator==(const Io&, const Io&) = default;
};

// No key is required: an empty table or array, or one of up to three
// elements, is an `Io`.
Read<Io> read_io(const Value& v);

}  // namespace vyn::runtime::manifest
