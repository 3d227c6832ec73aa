#include "vyn/msg/caller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_owners.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::msg {

namespace {

struct Candidate {
    std::string id;
    sys::Pid pid = 0;
};

// Only top-level records own processes: a nested endpoint runs inside its
// parent's session, so naming it by ancestry would take the parent's place.
// Reads every record; the claims it finds are added to the owner index, which
// is then complete, so that the next caller reads only its ancestors' records.
std::vector<Candidate> candidate_owners(const store::Path& root,
                                        const std::function<bool(sys::Pid)>& is_live) {
    std::vector<Candidate> out;
    // Sorted, so the ambiguity notice names the endpoints in a stable order.
    for (const auto& name : store::endpoint_ids_in(root)) {
        auto record = store::info_read(root / name);
        if (!record) continue;
        store::owners_add(root / name, *record);
        auto live = [&](sys::Pid pid) { return pid != 0 && is_live(pid); };
        if (auto pid = record->pid.as_number(); pid && live(*pid)) out.push_back({record->id, *pid});
        if (record->parent_pid && live(*record->parent_pid)) out.push_back({record->id, *record->parent_pid});
    }
    store::owners_mark_complete(root);
    return out;
}

// The endpoints whose record names `ancestor`, from the owner index; none when
// the index is not complete yet. A hint its record does not bear out goes.
std::optional<std::vector<std::string>> indexed_owners(const store::Path& root, sys::Pid ancestor,
                                                       const std::function<bool(sys::Pid)>& is_live) {
    auto names = store::owners_claiming(root, ancestor);
    if (!names) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& name : *names) {
        // A name the listing gave, so one path segment, as the scan reads it.
        auto record = store::info_read(root / name);
        const bool claims =
            record && ((record->pid.as_number() == ancestor) || record->parent_pid == ancestor);
        if (!claims) {
            store::owners_forget(root, ancestor, name);
            continue;
        }
        if (ancestor != 0 && is_live(ancestor) && std::ranges::find(ids, record->id) == ids.end())
            ids.push_back(std::move(record->id));
    }
    return ids;
}

AncestrySources process_ancestry_sources() {
    return AncestrySources{};
}

}  // namespace

std::optional<std::string> caller_env_var(const char* name) {
    auto value = sys::env_var(name);
    if (!value || value->empty() || !proto::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

NoticeLatch& ambiguity_notice_latch() {
    static NoticeLatch latch;
    return latch;
}

std::string ambiguity_notice_text(sys::Pid pid, std::span<const std::string> ids) {
    return fmt::format(
        "SELF_DETECT_AMBIGUOUS:{0}: endpoints {1} all record process {0} as their owner, so this session "
        "cannot tell which one it is and will not guess. Messages carry the id you pass to --from. Bind "
        "each endpoint from its own session to make the sender resolvable.",
        pid, fmt::join(ids, ", "));
}

std::optional<std::string> resolve_by_ancestry_in(const store::Path& endpoint_root,
                                                  const AncestrySources& sources) {
    // The caller's own ancestors, a handful however many sessions run, and
    // for each the owner index's entry under its pid: nothing is read of the
    // processes the records claim, nor a listing of every claim.
    const auto ancestry = sources.ancestry();
    if (ancestry.empty()) return std::nullopt;
    std::optional<std::vector<Candidate>> scanned;
    for (const sys::Pid ancestor : ancestry) {
        std::vector<std::string> ids;
        if (!scanned) {
            if (auto indexed = indexed_owners(endpoint_root, ancestor, sources.is_live)) {
                ids = std::move(*indexed);
            } else {
                scanned = candidate_owners(endpoint_root, sources.is_live);
            }
        }
        if (scanned) {
            for (const auto& c : *scanned) {
                if (c.pid == ancestor && std::find(ids.begin(), ids.end(), c.id) == ids.end())
                    ids.push_back(c.id);
            }
        }
        if (ids.empty()) continue;
        if (ids.size() == 1) return std::move(ids.front());
        NoticeLatch& latch = sources.latch ? *sources.latch : ambiguity_notice_latch();
        if (latch.take()) {
            proto::StderrSink err;
            (void)proto::emit_line(sources.notice_sink ? *sources.notice_sink : err,
                                   ambiguity_notice_text(ancestor, ids));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_session_endpoint_in(const store::Path& endpoint_root,
                                                       const AncestrySources& sources) {
    auto trace = store::roster_wait_begin("roster.identity", "none");

    if (auto session = caller_env_var("QAV_SESSION_ID")) {
        for (const auto& dir : store::list_endpoint_dirs(endpoint_root)) {
            auto record = store::info_read(dir);
            if (record && record->session_id == *session) {
                trace.finish("outcome=resolved producer=session_match");
                return std::move(record->id);
            }
        }
    }
    if (auto agent = caller_env_var("VYN_AGENT_ID")) {
        trace.finish("outcome=resolved producer=agent_env");
        return agent;
    }
    if (auto endpoint = caller_env_var("VYN_ENDPOINT_ID")) {
        // The id becomes a path only after the endpoint-id rule passes it.
        auto dir = store::endpoint_dir_in(endpoint_root, *endpoint);
        if (dir && store::info_read(*dir)) {
            trace.finish("outcome=resolved producer=endpoint_env");
            return endpoint;
        }
    }
    trace.line("producer=ancestry_started");
    auto found = resolve_by_ancestry_in(endpoint_root, sources);
    trace.finish(found ? "outcome=resolved producer=ancestry_returned"
                       : "outcome=not_found producer=ancestry_returned");
    return found;
}

std::optional<std::string> resolve_session_endpoint() {
    auto root = store::endpoint_root_dir();
    if (!root) {
        // Without a home there are no records; the trace still tells the story.
        auto trace = store::roster_wait_begin("roster.identity", "none");
        if (auto agent = caller_env_var("VYN_AGENT_ID")) {
            trace.finish("outcome=resolved producer=agent_env");
            return agent;
        }
        trace.finish("outcome=not_found producer=ancestry_returned");
        return std::nullopt;
    }
    return resolve_session_endpoint_in(*root, process_ancestry_sources());
}

std::optional<std::string> resolve_by_ancestry() {
    auto root = store::endpoint_root_dir();
    if (!root) return std::nullopt;
    return resolve_by_ancestry_in(*root, process_ancestry_sources());
}

}  // namespace vyn::msg
