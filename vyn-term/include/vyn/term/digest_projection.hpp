// Projecting transcript records onto the digest of turns, and checking an
// extractor's output line by line against the record contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/term/transcript.hpp"

namespace vyn::term {

// Forms turns from the items, in order; never fails:
// - an input record opens a turn (its text is the turn's input, its seq the
//   turn's input_seq); items before the first input form a turn without input;
// - an agent record becomes an Agent entry;
// - a tool record becomes a ToolUse whose arg is cut to `arg_truncation`
//   characters ("…" appended when cut); with `sprint_collapse`, consecutive
//   tool records share one ToolSprint (seq and ts of the first), otherwise
//   each has its own;
// - context notes and session boundaries become entries where they occur;
// - the last `window_turns` turns are kept, and the last one is partial
//   unless the endpoint is idle.
Digest project_digest(const std::vector<DigestItem>& items, const DigestConfig& config);

// `text` cut to `limit` characters (not bytes), with "…" when cut.
std::string truncate_arg(std::string_view text, std::uint64_t limit);

struct DroppedLine {
    std::uint64_t line = 0;  // 1-based
    std::string text;
    std::string reason;
    bool operator==(const DroppedLine&) const = default;
};

struct TranscriptProjection {
    std::uint64_t parsed = 0;
    std::vector<DroppedLine> dropped;
    Digest digest;
};

// Projects each line that is not blank with project_transcript_text; a
// record's seq is its 0-based line index, so blank and dropped lines keep
// their places in the numbering.
TranscriptProjection transcript_projection(const std::vector<std::string>& lines, const DigestConfig& config);

}  // namespace vyn::term
