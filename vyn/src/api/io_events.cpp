#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/core/help_text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "vyn/daemon/lifecycle/io_bus.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_events_cursor.hpp"
#include "vyn/store/iolog.hpp"

namespace vyn::cli::api {

namespace {

std::uint64_t io_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Without a home there is no endpoint to report about: the event is dropped.
void publish_io_event(const daemon::lifecycle::IoBusEvent& event) {
    auto root = store::endpoint_root_dir();
    if (!root) return;
    daemon::lifecycle::io_bus_publish(*root, event, io_now_ms());
}

}  // namespace

void emit_state_io_event(std::string_view id, std::string_view kind, std::string_view payload, bool mid) {
    publish_io_event(
        daemon::lifecycle::io_event_with_mid(daemon::lifecycle::io_event_new(id, kind, payload), mid));
}

void emit_kind_io_event(std::string_view id, std::string_view kind) {
    publish_io_event(daemon::lifecycle::io_event_new(id, kind, ""));
}

void emit_msg_in_event(std::string_view id, std::string_view kind, std::string_view from,
                       std::string_view body) {
    auto event = daemon::lifecycle::io_event_with_peer(daemon::lifecycle::io_event_new(id, kind, body), from);
    if (auto parsed = proto::parse_event(body))
        if (auto msg_id = proto::event_attr(*parsed, "msg-id"))
            event = daemon::lifecycle::io_event_with_msg_id(std::move(event), std::move(*msg_id));
    publish_io_event(event);
}

nlohmann::ordered_json write_io_event(const store::IoLogRow& row) {
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["seq"] = row.seq;
    view["at_ms"] = row.at_ms;
    view["kind"] = row.kind;
    view["payload"] = row.payload;
    if (row.mid) view["mid"] = true;
    if (row.truncated) view["truncated"] = true;
    if (row.digest_seq) view["digest_seq"] = *row.digest_seq;
    if (row.peer) view["peer"] = *row.peer;
    if (row.msg_id) view["msg_id"] = *row.msg_id;
    return view;
}

std::optional<std::uint64_t> parse_io_cursor(std::string_view text) {
    // One reading for a typed cursor and a stored one.
    return store::io_events_cursor_parse(text);
}

std::string peer_suffix(std::string_view peer) {
    return " peer=" + std::string(peer);
}

std::string_view empty_json_fallback() {
    return "{}";
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_io_events(Command& cmd) {
    constexpr const char* about =
        "The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller "
        "has not been shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way "
        "`now-signal` keeps seen-sets — **the same flag that authenticates the call**, because the harness "
        "session is one identity and two flags spelt one apart would be two ways to be wrong about it. "
        "`--after <seq>` lets a caller carry its own cursor instead, the way `endpoint digest --after` does. "
        "One of the two is required, because a poll with no cursor could only replay the log";
    cmd.arg(positional(&IoEvents::id).required().help("The endpoint whose events to read"))
        .arg(option(&IoEvents::after)
                 .value_parser(u64_value())
                 .help("Cursor: answer only with events newer than this seq. Wins over the session cursor "
                       "when both are given, and writes no session cursor"))
        .arg(option(&IoEvents::limit)
                 .value_parser(count_value())
                 .help("Cap how many events one poll answers with. The rest are NOT dropped — they are the "
                       "next poll's first rows, and the answer says it capped"));
    auth_flags_define(cmd);
    cmd.about(about).long_about(paragraphs(
        about,
        {"**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint digest`'s "
         "job. Use `--json` for the adapter-facing envelope, which is emitted even when it is empty.",
         "**Authenticated like `api poll`**, and for the same reason: this hands back the session's verbatim "
         "user input and agent output, which is the payload class addressed to the endpoint's occupant. A "
         "`--token` caller has no session identity and therefore uses `--after`."}));
}

}  // namespace vyn::cli::api_verb
