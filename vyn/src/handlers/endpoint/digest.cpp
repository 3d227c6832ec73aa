#include "vyn/cli/handlers/endpoint/digest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"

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

// The digest service's client (snapshot, follow and the cross-node pull) is
// not part of this build: every read of a buffer ends here.
int digest_client_not_built(proto::Sink& err) {
    (void)proto::emit_line(err, "NOT_BUILT: the digest client (snapshot, follow and cross-node pull) is not part "
                                "of this build yet; nothing was done");
    return 1;
}

}  // namespace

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

int endpoint_digest_run(const DigestRequest& request, proto::Sink&, proto::Sink& err) {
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
        return digest_client_not_built(err);
    }
    // The id names a socket request and, on the serving side, a directory.
    if (auto valid = proto::validate_endpoint_id(request.id); !valid) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", shown, valid.error().text()));
        return 2;
    }
    return digest_client_not_built(err);
}

int endpoint_action::handle_digest(const Digest& digest, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return endpoint_digest_run({digest.id, digest.follow, invocation.json, digest.last, digest.after}, out, err);
}

}  // namespace vyn::cli
