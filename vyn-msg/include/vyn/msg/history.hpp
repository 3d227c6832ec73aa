#pragma once
// History append: one short, single-line entry in an endpoint's context
// history (a digest row of "digest.log" in its directory, written by the
// store's digest_log_append), for something that entered the endpoint's
// context: the first incoming message at harness start-up, a downloaded
// companion context, a commune echo. Used by the harness start-up verb and the
// live context pipeline, which rely on it never failing.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyn::msg {

// Longest shaped body, in characters (Unicode scalar values), before "…".
inline constexpr std::size_t history_body_max_chars = 200;

// Runs of Unicode white space become one blank (none at the ends); past 200
// characters, the first 200 followed by "…".
std::string history_body_shape(std::string_view text);

// Shapes `text` and appends it for the endpoint `id` (checked with the
// endpoint-id rule first). Every failure is ignored.
void history_append(std::string_view id, std::string_view context_kind, std::string_view text);

}  // namespace vyn::msg
