#pragma once
// EVENT chunking: an element longer than its carrier allows is cut into a
// numbered series of EVENT-PART chunks sharing one chunk id,
//
//   <EVENT-PART seq="1/3" id="9f2c01ab" type="msg" from="a1">slice</EVENT-PART>
//   <EVENT-PART seq="2/3" id="9f2c01ab">slice</EVENT-PART>
//
// The first chunk carries the element's attribute text; the body slices are
// cut from the still-escaped body and concatenate back to it exactly. A slice
// may end inside an entity, never inside a UTF-8 character.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::proto {

// The parts of an element, as views into the text given.
struct EventSplit {
    std::string_view name;   // always "EVENT"
    std::string_view attrs;  // the attribute text, trimmed
    std::string_view body;   // still escaped
};

std::optional<EventSplit> split_event_for_chunking(std::string_view text);

// The chunk texts for `text` under `limit` bytes each (never empty): the text
// alone when it fits, is not a well-formed EVENT element, or leaves too little
// room for a body slice.
std::vector<std::string> chunk_event(std::string_view text, std::size_t limit);
// The same with a given chunk id.
std::vector<std::string> chunk_event(std::string_view text, std::size_t limit, std::string_view chunk_id);

// 8 lower-case hex digits from the wall clock.
std::string new_chunk_id();
// The chunk id of one clock reading: nanoseconds since the Unix epoch times
// 0x9E3779B97F4A7C15 (wrapping), low 32 bits.
std::string chunk_id_from_nanos(std::uint64_t nanos);

}  // namespace vyn::proto
