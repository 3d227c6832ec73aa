// `vyn endpoint description set|show`: an endpoint's authored blurb.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

// The id given, else the calling session's endpoint; none (after the NO_SELF
// line on standard error) when neither exists.
std::optional<std::string> self_endpoint_or_report(const std::optional<std::string>& id);

// Prints the blurb (or the stand-in line); NO_ENDPOINT for an id without a
// record, exit 1; INVALID_ID for an id that breaks the rule, exit 2.
int description_show(const std::optional<std::string>& id, bool json);
// Writes the trimmed text under the record's lock, or clears the blurb when
// nothing is left; DESCRIPTION_FAIL (exit 1) when no record takes it.
int description_set(std::string_view text, const std::optional<std::string>& id);

}  // namespace vyn::cli
