#pragma once
// The one reader of an unsigned decimal written as digits and nothing else: no sign, no
// white space, no empty text. Counters, versions, stamps and pids read back from the
// records and files the program writes use it; a reader whose form allows more (a
// sign, blanks) takes those off first, where its own rule says.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::proto {

// None for anything but digits, and for a value past 2^64 - 1.
std::optional<std::uint64_t> decimal_u64(std::string_view text) noexcept;

}  // namespace vyn::proto
