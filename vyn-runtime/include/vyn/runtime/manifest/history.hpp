#pragma once
// `[history]`: who produces the normalized history of a harness session. Which
// keys a strategy needs is checked on the finished manifest, not here.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct History {
    HistoryStrategy strategy = HistoryStrategy::Fetcher;
    std::optional<std::string> fetcher;            // `fetcher`: the command that emits the history
    std::optional<std::string> locate_template;    // `locate_normalize`: where the raw transcript is;
                                                   // also the digest extractor's default source
    std::optional<std::string> normalize_command;  // `locate_normalize`: the normalizing command

    friend bool operator==(const History&, const History&) = default;
};

// `strategy` is required and never inferred from the keys present.
Read<History> read_history(const Value& v);

}  // namespace vyn::runtime::manifest
