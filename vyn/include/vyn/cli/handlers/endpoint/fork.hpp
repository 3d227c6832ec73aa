// `vyn endpoint fork <SRC> <NEW_ID> --subnet <SUBNET> [--delete-source]`: the
// cross-node member settles where the source is first; a source held by
// another node is forked there, by that node, and never deleted. A source on
// this node (or one no node in view holds) is forked here, in this process;
// `--delete-source` then removes it, the fork being complete before anything
// of the source goes. Every line goes to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vyn/cli/wansend/members.hpp"
#include "vyn/hubs/livehost/live_fork.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct ForkRequest {
    std::string_view source;  // as typed: possibly `id@node`
    std::string_view new_id;
    std::string_view subnet;
    bool delete_source = false;
};

// What the command reaches beyond its own steps; the defaults are the
// cross-node member, the same-node fork and the home's context store.
struct ForkSeams {
    std::function<wansend::ForkRemoteOutcome(const wansend::ForkFields&)> remote_fork_attempt;
    std::function<hubs::livehost::ForkResult(std::string_view source, std::string_view new_id,
                                             std::string_view subnet, std::uint64_t started)>
        livehost_fork;
    hubs::livehost::ForkContextOpen open_context;
    std::function<std::uint64_t()> now_s;
    // Whether the local source still runs: its perch is not deleted under a
    // live session.
    std::function<bool(std::string_view source)> source_running;
};
ForkSeams fork_seams_default();

// The whole command over its seams; the exit code.
int endpoint_fork_command(const ForkRequest& request, const ForkSeams& seams, proto::Sink& err);

}  // namespace vyn::cli
