// What the api verbs tell the io bus about a session (turn payloads, handed
// messages, session markers), and the JSON view of one stored io event that
// the `io-events` verb prints. Reporting never fails a verb: a sink's failure
// is one IO_SINK_WARN line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {
struct IoLogRow;
}

namespace vyn::cli::api {

// The event of a `state` payload.
void emit_state_io_event(std::string_view id, std::string_view kind, std::string_view payload, bool mid);
// A payload-less event of a kind word ("boot", a boundary's trigger word).
void emit_kind_io_event(std::string_view id, std::string_view kind);
// One message the hook channel hands to the agent: its sender as the peer and,
// when the body is one EVENT element carrying a msg-id, that id.
void emit_msg_in_event(std::string_view id, std::string_view kind, std::string_view from,
                       std::string_view body);

// seq, at_ms, kind, payload, then mid, truncated, digest_seq, peer and msg_id
// only when they apply, in that order.
nlohmann::ordered_json write_io_event(const store::IoLogRow& row);
// Decimal digits, one leading "+" allowed, surrounding white space trimmed;
// anything else (empty, a sign "-", overflow) is no cursor.
std::optional<std::uint64_t> parse_io_cursor(std::string_view text);
std::string peer_suffix(std::string_view peer);
std::string_view empty_json_fallback();

}  // namespace vyn::cli::api
