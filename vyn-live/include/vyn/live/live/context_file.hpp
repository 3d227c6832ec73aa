// One agent-produced text stored into one file of the context store (an
// agent's live context or its slice of a project's context). Every such file
// begins with a one-line provenance header; a direct write made recently
// (within the caller's protection window) wins over the agent's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/context/sync_merge.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::live {

// The one-line provenance header is the context store's own record, so what
// this node writes is what a peer's merge reads.
using ContextHeader = store::EntryProvenance;
using ContextSource = store::ProvenanceSource;

struct ContextWriteOutcome {
    enum class Kind : std::uint8_t { Written, Suppressed } kind = Kind::Written;
    std::uint64_t at_ms = 0;  // Written: now; Suppressed: the winning direct write's time
    bool operator==(const ContextWriteOutcome&) const = default;
};

// Replaces the file atomically with a fresh llm header, a line feed and
// `text`, stamping this node's epoch into the header's vector; leaves it alone
// (one PRECEDENCE_SUPPRESS line) when a direct write is less than `window_ms` old.
store::IoResult<ContextWriteOutcome> context_file_write(const store::Path& path, std::string_view text,
                                                        std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace vyn::live
