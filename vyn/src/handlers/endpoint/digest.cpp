#include "vyn/cli/handlers/endpoint/digest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/digest_views.hpp"
#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/live/digest/digest_override.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

namespace {

std::optional<std::uint64_t> digest_entry_seq(const term::DigestEntry& entry) {
    if (const auto* agent = std::get_if<term::DigestEntry::Agent>(&entry.value)) return agent->seq;
    if (const auto* sprint = std::get_if<term::DigestEntry::ToolSprint>(&entry.value)) return sprint->seq;
    return std::nullopt;
}

std::optional<std::uint64_t> digest_oldest_seq(const term::Digest& digest) {
    std::optional<std::uint64_t> oldest;
    auto take = [&](std::optional<std::uint64_t> seq) {
        if (seq && (!oldest || *seq < *oldest)) oldest = seq;
    };
    for (const auto& turn : digest.turns) {
        take(turn.input_seq);
        for (const auto& entry : turn.entries)
            take(digest_entry_seq(entry));
    }
    return oldest;
}

bool digest_newer(std::optional<std::uint64_t> seq, std::uint64_t after) {
    return seq && *seq > after;
}

int digest_show(const term::Digest& digest, std::uint64_t version, const DigestRequest& request,
                std::string_view shown_id, proto::Sink& out, proto::Sink& err) {
    DigestView view{digest, false};
    if (request.after) view = digest_after(digest, *request.after);
    auto rendered = render_digest_view(view, version, request.json, shown_id);
    (void)out.write_all(request.json ? rendered.text + "\n" : rendered.text);
    for (const auto& note : rendered.notes) (void)proto::emit_line(err, note);
    return 0;
}

int digest_remote(const DigestRequest& request, std::string_view shown, proto::Sink& out, proto::Sink& err) {
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(err, fmt::format("DIGEST_FAIL:{}: {}", shown, home.error().text()));
        return 1;
    }
    std::optional<std::uint64_t> window;
    if (request.last) window = *request.last;
    return digest_remote_report(wansend::digest_remote_cli(*home, request.id, window), request, out, err);
}

}  // namespace

int digest_remote_report(const wansend::DigestCallOutcome& answer, const DigestRequest& request, proto::Sink& out,
                         proto::Sink& err) {
    const std::string shown = daemon::lifecycle::listing_safe_text(request.id);
    using K = wansend::DigestCallOutcome::Kind;
    const auto node = daemon::lifecycle::listing_safe_text(answer.node);
    switch (answer.kind) {
        case K::Done:
            return digest_show(answer.payload.digest, answer.payload.version, request, shown, out, err);
        case K::Local: {
            DigestRequest local = request;
            local.id = std::string(digest_endpoint_part(request.id));
            local.follow = false;
            return endpoint_digest_local(local, std::nullopt, out, err);
        }
        case K::NoEdge:
            (void)proto::emit_line(err, fmt::format("NO_DIGEST:{} has no activity buffer on {}", shown, node));
            return 1;
        case K::NotFound:
            (void)proto::emit_line(
                err, fmt::format("NO_ROUTE:{} \u2014 no visible instance of that endpoint on another node", shown));
            return 1;
        case K::Refused:
            (void)proto::emit_line(
                err, fmt::format("DIGEST_REFUSED:{} \u2014 {} did not answer (access gate?)", shown, node));
            return 1;
        case K::Failed:
            (void)proto::emit_line(err, fmt::format("DIGEST_FAIL:{} on {}: {}", shown, node,
                                                    daemon::lifecycle::listing_safe_text(answer.detail)));
            return 1;
        case K::Ambiguous:
            (void)proto::emit_line(err, daemon::lifecycle::listing_safe_text(answer.text));
            return 1;
        case K::NotRemote:
        case K::Error:
            break;
    }
    (void)proto::emit_line(err,
                           fmt::format("DIGEST_FAIL:{}: {}", shown, daemon::lifecycle::listing_safe_text(answer.text)));
    return 1;
}

DigestView digest_after(const term::Digest& snapshot, std::uint64_t after) {
    if (auto oldest = digest_oldest_seq(snapshot); oldest && *oldest > after) return {snapshot, true};
    DigestView view;
    for (const auto& turn : snapshot.turns) {
        if (turn.partial) {
            view.digest.turns.push_back(turn);
            continue;
        }
        const bool newer_entry = std::ranges::any_of(
            turn.entries, [&](const term::DigestEntry& e) { return digest_newer(digest_entry_seq(e), after); });
        if (!digest_newer(turn.input_seq, after) && !newer_entry) continue;
        term::Turn kept{turn.input, {}, turn.input_seq, turn.partial};
        for (const auto& entry : turn.entries)
            if (digest_newer(digest_entry_seq(entry), after)) kept.entries.push_back(entry);
        view.digest.turns.push_back(std::move(kept));
    }
    return view;
}

std::string_view digest_endpoint_part(std::string_view target) {
    std::string_view part = target.substr(0, target.find('@'));
    if (auto colon = part.find(':'); colon != std::string_view::npos) part = part.substr(colon + 1);
    return part;
}

int endpoint_digest_local(const DigestRequest& request, std::optional<std::string> socket, proto::Sink& out,
                          proto::Sink& err) {
    if (!socket) {
        if (auto up = daemon::daemon_autostart_if_needed(); !up) {
            (void)proto::emit_line(err, fmt::format("DIGEST_FAIL:{}: {}", request.id, up.error().text()));
            return 1;
        }
        auto name = daemon::digest_socket_name();
        if (!name) {
            (void)proto::emit_line(err, fmt::format("DIGEST_FAIL:{}: {}", request.id, name.error().text()));
            return 1;
        }
        socket = *name;
    }
    if (request.follow) {
        auto followed = hubs::digesthub::digest_subscribe(
            *socket, request.id, 0, [&](const hubs::digesthub::DigestUpdate& update) {
                (void)out.write_all(digest_follow_text(update, request.json));
                return true;
            });
        if (!followed) {
            (void)proto::emit_line(err, fmt::format("DIGEST_FOLLOW_FAIL:{}: {}", request.id, followed.error().text()));
            return 1;
        }
        return 0;
    }
    auto query = live::digest::digest_query_new();
    if (request.last) query.window_turns = *request.last;
    auto snapshot = hubs::digesthub::digest_snapshot(*socket, request.id, query);
    if (!snapshot) {
        (void)proto::emit_line(err, fmt::format("DIGEST_FAIL:{}: {}", request.id, snapshot.error().text()));
        return 1;
    }
    if (!*snapshot) {
        (void)proto::emit_line(
            err, fmt::format("NO_DIGEST:{} has no activity buffer (no session-log source / no records yet?)", request.id));
        return 1;
    }
    return digest_show((*snapshot)->digest, (*snapshot)->version, request, request.id, out, err);
}

int endpoint_digest_run(const DigestRequest& request, proto::Sink& out, proto::Sink& err) {
    // The id is typed by the user or copied from another node's listing: shown
    // with its control characters replaced.
    const std::string shown = daemon::lifecycle::listing_safe_text(request.id);
    const bool remote = request.id.find_first_of("@:") != std::string::npos;
    if (remote) {
        if (request.follow) {
            (void)proto::emit_line(err, fmt::format("CROSS_NODE_FOLLOW_UNSUPPORTED:{} \u2014 the digest delta stream "
                                                    "is node-local; pull the snapshot instead (poll with --after "
                                                    "<seq> for incremental reads)",
                                                    shown));
            return 1;
        }
        return digest_remote(request, shown, out, err);
    }
    // The id names a socket request and, on the serving side, a directory.
    if (auto valid = proto::validate_endpoint_id(request.id); !valid) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", shown, valid.error().text()));
        return 2;
    }
    return endpoint_digest_local(request, std::nullopt, out, err);
}

void endpoint_action::define_digest(Command& cmd) {
    constexpr const char* about = "Show a session's live activity buffer (session digest)";
    constexpr const char* follow_help = "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)";
    cmd.arg(positional(&Digest::id)
                .required()
                .help("The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an "
                      "endpoint "
                      "on another machine — that node projects and answers, so you see exactly what someone "
                      "standing "
                      "on it would. Works with `--last` and `--after`; an address that resolves to this "
                      "machine is "
                      "answered locally"))
        .arg(flag(&Digest::follow)
                 .help(follow_help)
                 .long_help(paragraphs(
                     follow_help,
                     {"THIS MACHINE ONLY — there is no live stream across machines. To track an endpoint "
                      "on another node, poll the snapshot with `--after <seq>`."})))
        .arg(option(&Digest::last)
                 .value_parser(count_value())
                 .help("Show the last N turns instead of the default window (`--last 1` is the latest turn — "
                       "the "
                       "turn-end output)"))
        .arg(option(&Digest::after)
                 .value_parser(u64_value())
                 .help("Cursor: show only entries newer than this seq (the authoritative dedup key from a "
                       "prior pull). "
                       "If the seq predates the window, the full window is returned with a predates signal"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's "
             "normalized session logs. Pulls a snapshot, or `--follow`s the delta-stream. The snapshot "
             "reads an endpoint on another machine too; only `--follow` is limited to this one."}));
}

int endpoint_action::handle_digest(const Digest& digest, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return endpoint_digest_run({digest.id, digest.follow, invocation.json, digest.last, digest.after}, out, err);
}

}  // namespace vyn::cli
