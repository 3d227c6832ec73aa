// One agent-produced text stored into one file of the context store (an
// agent's live context or its slice of a project's context). Every such file
// begins with a one-line provenance header; a direct write made recently
// (within the caller's protection window) wins over the agent's text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::live {

enum class ContextSource : std::uint8_t { Llm, Direct };

// "<!-- vyn:source=<llm|direct> vyn:routed_at_ms=<ms>[ vyn:node=<id>][ vyn:vector=<id>:<n>,...] -->"
struct ContextHeader {
    ContextSource source = ContextSource::Llm;
    std::uint64_t routed_at_ms = 0;
    std::optional<std::string> node;
    std::map<std::string, std::uint64_t> vector;  // node id -> highest epoch seen from it
    bool operator==(const ContextHeader&) const = default;
};

// The header line, without a line break.
std::string context_header_render(const ContextHeader& header);
// The header on the text's first line, or none when that line is not one (a
// header needs both a known source and a time).
std::optional<ContextHeader> context_header_parse(std::string_view text);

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
