// `vyn api io-events`: the delta poll of an endpoint's io-event log. A
// caller names its cursor by its harness session (kept in a cursor file per
// session and endpoint) or carries it itself with `--after`; each poll
// answers only what that cursor has not seen. A session's first poll shows
// nothing and plants its cursor at the log's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/iolog.hpp"

namespace vyn::cli::api {

struct IoEventsRead {
    std::vector<store::IoLogRow> events;
    std::uint64_t tip = 0;  // the log's highest seq, also below the cursor
    bool more = false;      // a limit held events back
};

struct IoEventsPoll {
    std::vector<store::IoLogRow> events;
    std::uint64_t cursor = 0;
    bool more = false;
    bool seeded = false;
};

// The events after `cursor`, the first `limit` of them when a limit is given.
IoEventsRead io_events_read_after(const std::filesystem::path& dir, std::uint64_t cursor,
                                  std::optional<std::size_t> limit);
// The log's tip; with a cap, the last event kept (the start when none was).
std::uint64_t io_events_next_cursor(const IoEventsRead& read, std::uint64_t from);

// `--after` wins and touches no cursor file; else the session's cursor
// file, seeded at the log's tip on the first poll. `cursor_file` is the
// session's file (none without a session id).
IoEventsPoll io_events_poll(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& cursor_file,
                            std::optional<std::uint64_t> after, std::optional<std::size_t> limit);

// {cursor, seeded, more, events}, pretty-printed.
std::string io_events_envelope_json(const IoEventsPoll& poll);
// One line per event ("{seq} {KIND}[ peer=…][ (truncated)] {head}"), and the
// "… more rows remain" line under a cap; empty for no events.
std::string io_events_text(const IoEventsPoll& poll);
// A payload's first line, cut at 120 characters (never inside one).
std::string io_events_head(std::string_view payload);

// The body behind the caller proof. `session_flag` is the `--session-id`
// typed on the line (the environment's proves but keys no cursor). Exit 2
// with IO_EVENTS_NO_CURSOR when neither it nor `--after` is given.
int io_events_command(std::string_view id, const std::optional<std::string>& session_flag,
                      std::optional<std::uint64_t> after, std::optional<std::size_t> limit, bool json);

}  // namespace vyn::cli::api
