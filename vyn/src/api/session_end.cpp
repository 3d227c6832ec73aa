/*
 * Ends an endpoint's session in one of two ways. The soft way withdraws the ready marker, drops
 * the registry row if no live process holds it, and keeps the directory. The erase way reaps
 * nested workers, stops if ready children remain, and otherwise removes the row and the whole
 * directory.
 */
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/worker.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/worker_reap.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::cli::api {

namespace {

// A worker older than this goes with its parent's erase, ready or not.
constexpr std::uint64_t se_worker_max_age_secs = 86400;

// The error goes into ec and is dropped, so a marker that is already gone does not stop the
// teardown.
void se_withdraw_ready(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(store::ready_marker_in(dir), ec);
}

}  // namespace

int session_end_command(std::string_view id, bool erase) {
    auto root = store::endpoint_root_dir();
    if (!root) {
        (void)proto::emit_line(fmt::format("SESSION_END_FAIL:{}: {}", id, root.error().text()));
        return 1;
    }
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) {
        (void)proto::emit_line(fmt::format("SESSION_END_FAIL:{}: {}", id, dir.error().text()));
        return 1;
    }

    if (!erase) {
        se_withdraw_ready(*dir);
        // A listener still serving the endpoint keeps its row; a dead one's row goes.
        const auto pid = store::registry_pid_of(id, *root);
        // No recorded pid counts as dead. The liveness test needs the pid, so the order of the two
        // conditions matters.
        if (!pid || !store::endpoint_is_live(id, *pid, *root)) (void)store::registry_remove(id, *root);
        (void)proto::emit_line(fmt::format("SESSION_END:{} (soft; spool + history preserved)", id));
        return 0;
    }

    (void)store::reap_nested_workers(*root, id, true, se_worker_max_age_secs, store::now_unix_secs());
    // Counted after the reap, so workers it removed no longer block the erase. Children live
    // inside the directory about to be removed, so one that is still ready would lose its files.
    const auto children = ready_nested_endpoints_in(*dir);
    if (!children.empty()) {
        // The guarded case still withdraws the parent's marker but keeps its registry row and
        // files, and returns 1 because the requested erase did not happen.
        se_withdraw_ready(*dir);
        (void)proto::emit_line(fmt::format(
            "CASCADE_GUARD:{} hosts {} live child perch(es) — soft-cleaned, not erased:", id, children.size()));
        for (const auto& child : children)
            (void)proto::emit_line(fmt::format("  {}", child.string()));
        return 1;
    }
    (void)store::registry_remove(id, *root);
    // Never through a link: a link inside the directory goes, what it names stays.
    if (auto removed = sys::remove_tree(*dir); !removed) {
        (void)proto::emit_line(fmt::format("SESSION_END_FAIL:{}: {}", id, removed.error().message()));
        // By now the registry row has been dealt with, so a failure here can leave a directory,
        // perhaps partly emptied, without a row.
        return 1;
    }
    (void)proto::emit_line(fmt::format("SESSION_END:{} (erased)", id));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_session_end(Command& cmd) {
    cmd.arg(positional(&SessionEnd::id).required()).arg(flag(&SessionEnd::erase));
    auth_flags_define(cmd);
    cmd.about("Soft teardown (spool/history preserved); `--erase` hard-wipes");
}

}  // namespace vyn::cli::api_verb
