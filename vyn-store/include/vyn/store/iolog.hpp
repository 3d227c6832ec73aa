// The per-endpoint io-event log "io-events.log": one line per event (sequence
// number, TAB, compact JSON), numbered under the lock file ".io-events.lock",
// cut back from more than 1,250 lines to the last 1,000. Written by the
// daemon's io bus; read by the api delta poll, the now-signal briefing and the
// message locator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct IoLogRow {
    std::uint64_t seq = 0;  // from the line's prefix, never from the JSON
    std::uint64_t at_ms = 0;
    std::string kind;
    std::string payload;
    bool truncated = false;
    std::optional<std::uint64_t> digest_seq;
    std::optional<std::string> peer;
    std::optional<std::string> msg_id;
    bool mid = false;
    bool operator==(const IoLogRow&) const = default;
};

struct IoLogPage {
    std::vector<IoLogRow> rows;
    std::uint64_t max_seq = 0;
};

inline constexpr std::size_t iolog_trim_trigger = 1250;
inline constexpr std::size_t iolog_trim_keep = 1000;
inline constexpr std::uint64_t iolog_tail_window = 262144;

Path iolog_path(const Path& dir);
Path iolog_lock_path(const Path& dir);

// Appends under the exclusive lock and returns the number given to the row.
IoResult<std::uint64_t> iolog_append(const Path& dir, const IoLogRow& row);
// The rows numbered above `after` (at most `limit`), and the largest number in the file.
IoLogPage iolog_read(const Path& dir, std::uint64_t after, std::optional<std::size_t> limit);
// The largest number among the lines of the last 256 KiB; 0 when there is none.
std::uint64_t iolog_last_seq(const Path& dir);

// The sequence number of one line (the text before its first TAB), if any.
std::optional<std::uint64_t> iolog_line_seq(std::string_view line);

}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::IoLogRow> {
    using R = vyn::store::IoLogRow;
    static constexpr auto fields = std::tuple{
        field("at_ms", &R::at_ms, always, required),
        field("kind", &R::kind, always, required),
        field("payload", &R::payload, always, required),
        field("truncated", &R::truncated, omitted, default_empty),
        field("digest_seq", &R::digest_seq, omitted, default_none),
        field("peer", &R::peer, omitted, default_none),
        field("msg_id", &R::msg_id, omitted, default_none),
        field("mid", &R::mid, omitted, default_empty),
    };
};
