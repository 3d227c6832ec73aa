#pragma once
// The program's version, one text for every place that names it: the command
// line's --version, the image the broker reports and the coordinator image the
// command line announces; and the one reader of version texts, so that a
// release tag, an adapter's version, a manifest's floor and an update notice
// are compared alike.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::proto {

inline constexpr std::string_view product_version = "0.70.0";

using VersionTriple = std::array<std::uint64_t, 3>;

// A version text as three numbers: the leading "v"s a tag writes are dropped
// and the rest is split at "."; the first part is required, a missing second
// or third part is 0, parts after the third are ignored, and every part used
// must be digits within 2^64 - 1, otherwise the text is no version.
std::optional<VersionTriple> parse_version(std::string_view text);

// Whether `running` is equal to or newer than `wanted`, both read as above; a
// text that is no version never reaches and is never reached.
bool version_reaches(std::string_view running, std::string_view wanted);

// Whether `a` is equal to or newer than `b`, for floors and installed
// versions, whose texts were never checked when written: the leading "v"s are
// dropped as above, then every part is compared, trimmed, as a number, and a
// missing part or one that does not read as a number ("x") counts as 0, so
// 0.70 equals 0.70.0 and v1.2.0 equals 1.2.0.
bool version_at_least(std::string_view a, std::string_view b);

}  // namespace vyn::proto
