// The api argument sets: the options and verbs of `vyn api`, the entry
// points that a harness's hooks and hosted shells call, with one record per
// verb (the records are api/verbs.hpp's, below the verb bodies that take
// them; their definitions are beside the verb bodies): the group's options
// and tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/verbs.hpp"
#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// The sub-verb of a parsed `seal`: the missing-subcommand or
// invalid-subcommand failure when its result disagrees with the definition.
std::expected<ApiSealCommand, ParseError> api_seal_command_extract(Matches&);

// The 32 verbs' rows; each verb's definition is beside its body in api/.
namespace api_verb {
// The seal verb's handler: the handler of its sub-verb.
int run_seal(const Seal&, const Invocation&);

// The verbs in their fixed order: the group's help lists them so, and
// extraction compares verb words in it. No row has a handler here: `vyn api`
// runs each verb through the verb table of api/dispatch.cpp, which names the
// same verbs in this order and adds each one's proof.
inline constexpr CommandTable table{
    row<Seed>("seed", define_seed, run_elsewhere),
    row<Listen>("listen", define_listen, run_elsewhere),
    row<Bind>("bind", define_bind, run_elsewhere),
    row<BindShell>("bind-shell", define_bind_shell, run_elsewhere),
    row<State>("state", define_state, run_elsewhere),
    row<EchoGate>("echo-gate", define_echo_gate, run_elsewhere),
    row<Poll>("poll", define_poll, run_elsewhere),
    row<PsycheDownload>("psyche-download", define_psyche_download, run_elsewhere),
    row<WorkerStart>("worker-start", define_worker_start, run_elsewhere),
    row<WorkerStop>("worker-stop", define_worker_stop, run_elsewhere),
    row<WorkerPoll>("worker-poll", define_worker_poll, run_elsewhere),
    row<Boundary>("boundary", define_boundary, run_elsewhere),
    row<SessionEnd>("session-end", define_session_end, run_elsewhere),
    row<Presence>("presence", define_presence, run_elsewhere),
    row<DrivenBy>("driven-by", define_driven_by, run_elsewhere),
    row<EndpointInfo>("endpoint-info", define_endpoint_info, run_elsewhere),
    row<Seal>("seal", define_seal, run_seal),
    row<HistoryLog>("history-log", define_history_log, run_elsewhere),
    row<DigestEntry>("digest-entry", define_digest_entry, run_elsewhere),
    row<Emit>("emit", define_emit, run_elsewhere),
    row<DrivePoll>("drive-poll", define_drive_poll, run_elsewhere),
    row<Tunnel>("tunnel", define_tunnel, run_elsewhere),
    row<AccessRefresh>("access-refresh", define_access_refresh, run_elsewhere),
    row<Empower>("empower", define_empower, run_elsewhere),
    row<AccessNodeMode>("access-node-mode", define_access_node_mode, run_elsewhere),
    row<AccessNodeSurfaceMode>("access-node-surface-mode", define_access_node_surface_mode, run_elsewhere),
    row<Capability>("capability", define_capability, run_elsewhere),
    row<Hint>("hint", define_hint, run_elsewhere),
    row<IoEvents>("io-events", define_io_events, run_elsewhere),
    row<NowSignal>("now-signal", define_now_signal, run_elsewhere),
    row<Shutdown>("shutdown", define_shutdown, run_elsewhere),
    row<OwnerShutdown>("owner-shutdown", define_owner_shutdown, run_elsewhere),
};
}  // namespace api_verb

// The verb variant of api/verbs.hpp follows this table's rows.
static_assert(std::is_same_v<ApiCommand, RecordOf<api_verb::table>>);

constexpr auto ApiArgs::fields() {
    return std::tuple{
        field("adapter", &ApiArgs::adapter),
        field("manifest", &ApiArgs::manifest),
        subgroup(&ApiArgs::command, api_verb::table),
    };
}

// Adds the group options `--adapter` and `--manifest` (they stand between
// `api` and the verb, and no verb takes them), the verbs, and makes a verb
// required, with a bare `vyn api` printing the group's help.
void api_group_define(Command&);
// Adds the 32 verbs in their order.
void api_verbs_define(Command&);
// The record of a parsed `vyn api`: the group options, then the verb. The
// parser has already checked the line, so a failure here means the
// definition and the extraction disagree.
std::expected<ApiArgs, ParseError> api_args_extract(Matches&);
// The verb and its record, compared with the verb words in table order.
std::expected<ApiCommand, ParseError> api_command_extract(Matches&);

namespace command {
struct Api {
    ApiArgs args;
};
void define_api(Command&);
// Runs the handler of the verb chosen.
int run_api(const Api&, const Invocation&);
}  // namespace command

}  // namespace vyn::cli
