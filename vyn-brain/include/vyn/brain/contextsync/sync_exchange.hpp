#pragma once
// The exchange of context branches between two nodes over one peer stream of
// the main protocol. The puller writes one request naming the sync keys
// ("a-<endpoint>", "p-<project>") and the tips it already has; the server
// answers with a deny of the keys the puller may not see, then a git bundle
// of what the puller lacks as base64 chunk records closed by done (or one
// err), and ends the stream. The puller merges what it asked for, file by
// file (sync_merge). Both run in the brain: the serving side on a dispatch
// worker, the pulling side on the pump thread.
//
//     auto pulled = sync_pull_once(client, conn_id, keys, op_id, store, scratch);
//     for (const auto& [key, path] : sync_conflicts(*pulled)) ...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/brain/dispatch/sync_view.hpp"
#include "vyn/net/sync/sync_records.hpp"
#include "vyn/store/context/sync_merge.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::wire {
class BrokerClient;
}

namespace vyn::brain::contextsync {

// "pull-7" for pump operation 7: the sync id every record of that exchange carries.
std::string sync_id_for_op(std::uint64_t op_id);
// Every character of the sync id that is not an ASCII letter, digit, "-" or
// "_" becomes "_": the bundle files are "serve-<token>.bundle" and "recv-<token>.bundle".
std::string sync_file_token(std::string_view sync_id);
inline constexpr std::string_view sync_deny_message = "refused: not synced/visible to this origin";

struct SyncServeOutcome {
    enum class Kind { Sent, UpToDate, Failed, Detached } kind = Kind::Detached;
    std::uint64_t bytes = 0;            // Sent: the bundle's size
    std::vector<std::string> refs;      // Sent: the keys the bundle carried
    std::vector<std::string> denied;    // Sent, UpToDate
    std::string error;                  // Failed: the bundle error
};
// `Sent { bytes: 812, refs: ["a-bob"], denied: [] }`, `UpToDate { denied: [..] }`,
// `Failed("...")`, `Detached`: the dispatch's record of the stream.
std::string sync_serve_outcome_debug(const SyncServeOutcome& outcome);

struct SyncPullResult {
    std::vector<store::MergeOutcome> merged;  // one per merged key, in the done record's order
    std::vector<std::string> denied;          // every deny record's keys, in arrival order
};

// What the server does with a request: the keys split by `visible` (order
// kept), each allowed key paired with the requester's tip of it. A tip that is
// not a hexadecimal object id counts as absent: it would reach git as an argument.
struct SyncServePlan {
    std::vector<store::BundleBranch> allowed;
    std::vector<std::string> denied;
};
SyncServePlan sync_serve_plan(const net::sync::Request& request,
                              const std::function<bool(std::string_view key)>& visible);

// Serves one inbound Sync stream for `origin` (the node the connection proved).
std::expected<SyncServeOutcome, wire::IoError> sync_serve(wire::BrokerClient& client, std::uint64_t stream_id,
                                                          std::string_view origin, const store::ContextStore& store,
                                                          const dispatch::SyncView& view,
                                                          const std::filesystem::path& scratch_dir);

// Pulls `keys` over an open stream. Only keys asked for are ever merged,
// whatever the done record names; the received bundle never outgrows
// limits::sync_bundle_bytes and is removed however the pull ends.
std::expected<SyncPullResult, wire::IoError> sync_pull(wire::BrokerClient& client, std::uint64_t stream_id,
                                                       const std::vector<std::string>& keys, std::uint64_t op_id,
                                                       const store::ContextStore& store,
                                                       const std::filesystem::path& scratch_dir);
// Opens the stream (stamped with the operation), pulls, then unsubscribes and
// retires it, except after a time-out: the broker no longer answers then.
std::expected<SyncPullResult, wire::IoError> sync_pull_once(wire::BrokerClient& client, std::uint64_t conn_id,
                                                            const std::vector<std::string>& keys,
                                                            std::uint64_t op_id, const store::ContextStore& store,
                                                            const std::filesystem::path& scratch_dir);

// The store's branches (most recently committed first) that may cross to `peer`.
std::expected<std::vector<std::string>, std::string> sync_visible_keys(const dispatch::SyncView& view,
                                                                       const store::ContextStore& store,
                                                                       std::string_view peer);

// (key, conflicting path) of every merge result, in order: one SYNC_CONFLICT line each.
std::vector<std::pair<std::string, std::string>> sync_conflicts(const SyncPullResult& result);

}  // namespace vyn::brain::contextsync
