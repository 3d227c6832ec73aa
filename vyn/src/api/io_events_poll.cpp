#include "vyn/cli/api/io_events_poll.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_events_cursor.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::size_t io_head_chars = 120;
constexpr std::string_view io_more_line = "… more rows remain past --limit; poll again to continue";

// The length of the UTF-8 sequence a lead byte opens (1 for a stray byte).
std::size_t io_sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Standard output gone ends the verb silently: nothing is left to tell.
void io_print(std::string_view text) {
    (void)sys::write_std(sys::StdStream::Out, text);
}

}  // namespace

IoEventsRead io_events_read_after(const std::filesystem::path& dir, std::uint64_t cursor,
                                  std::optional<std::size_t> limit) {
    // One row past the cap tells whether the cap held any back.
    std::optional<std::size_t> ask;
    if (limit) ask = *limit == std::numeric_limits<std::size_t>::max() ? *limit : *limit + 1;
    auto page = store::iolog_read(dir, cursor, ask);
    IoEventsRead read{std::move(page.rows), page.max_seq, false};
    if (limit && read.events.size() > *limit) {
        read.more = true;
        read.events.resize(*limit);
    }
    return read;
}

std::uint64_t io_events_next_cursor(const IoEventsRead& read, std::uint64_t from) {
    if (!read.more) return read.tip;
    return read.events.empty() ? from : read.events.back().seq;
}

IoEventsPoll io_events_poll(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& cursor_file,
                            std::optional<std::uint64_t> after, std::optional<std::size_t> limit) {
    if (after) {
        auto read = io_events_read_after(dir, *after, limit);
        const auto next = io_events_next_cursor(read, *after);
        return IoEventsPoll{std::move(read.events), next, read.more, false};
    }
    if (!cursor_file) return {};
    if (auto stored = store::io_events_cursor_read(*cursor_file)) {
        auto read = io_events_read_after(dir, *stored, limit);
        const auto next = io_events_next_cursor(read, *stored);
        if (next != *stored) store::io_events_cursor_write(*cursor_file, next);
        return IoEventsPoll{std::move(read.events), next, read.more, false};
    }
    // A session's first poll: history is the digest's job, not this poll's.
    const auto tip = store::iolog_read(dir, std::numeric_limits<std::uint64_t>::max(), 0).max_seq;
    store::io_events_cursor_write(*cursor_file, tip);
    return IoEventsPoll{{}, tip, false, true};
}

std::string io_events_envelope_json(const IoEventsPoll& poll) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["cursor"] = poll.cursor;
    envelope["seeded"] = poll.seeded;
    envelope["more"] = poll.more;
    envelope["events"] = nlohmann::ordered_json::array();
    for (const auto& event : poll.events)
        envelope["events"].push_back(write_io_event(event));
    return envelope.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string io_events_head(std::string_view payload) {
    payload = payload.substr(0, payload.find('\n'));
    std::size_t end = 0;
    for (std::size_t chars = 0; end < payload.size() && chars < io_head_chars; ++chars)
        end += io_sequence_length(static_cast<unsigned char>(payload[end]));
    return std::string(payload.substr(0, std::min(end, payload.size())));
}

std::string io_events_text(const IoEventsPoll& poll) {
    std::string text;
    if (poll.events.empty()) return text;
    for (const auto& event : poll.events) {
        text += fmt::format("{} {}", event.seq, event.kind);
        if (event.peer) text += peer_suffix(*event.peer);
        if (event.truncated) text += " (truncated)";
        text += ' ';
        text += io_events_head(event.payload);
        text += '\n';
    }
    if (poll.more) {
        text += io_more_line;
        text += '\n';
    }
    return text;
}

int io_events_command(std::string_view id, const std::optional<std::string>& session_flag,
                      std::optional<std::uint64_t> after, std::optional<std::size_t> limit, bool json) {
    // A session flag given empty names no session, so no cursor.
    const bool keyed = session_flag && !session_flag->empty();
    if (!keyed && !after) {
        (void)proto::emit_line(fmt::format(
            "IO_EVENTS_NO_CURSOR:{} needs --session-id (a per-session cursor) or --after <seq> (your own cursor) "
            "— a poll with no cursor could only replay the whole log",
            id));
        return 2;
    }
    auto root = store::endpoint_root_dir();
    if (!root) return 0;  // the proof found the record: not reached
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return 0;
    std::optional<std::filesystem::path> cursor_file;
    if (!after && keyed)
        if (auto path = store::io_events_cursor_path(*session_flag, id)) cursor_file = std::move(*path);
    const auto poll = io_events_poll(*dir, cursor_file, after, limit);
    if (json) {
        io_print(io_events_envelope_json(poll) + "\n");
    } else if (auto text = io_events_text(poll); !text.empty()) {
        io_print(text);
    }
    return 0;
}

}  // namespace vyn::cli::api
