// The definitions of the `vyn api` verbs: each verb's arguments, help and
// value forms, written beside the verb's body in this folder; the api group
// (groups/api.hpp) lists them in its rows. Also the parts several verbs share.
#pragma once

#include <tuple>
#include <type_traits>

#include "vyn/cli/api/verbs.hpp"
#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

// Adds `--token` (a credential, never repeated in an error) and
// `--session-id` to a verb, after its own arguments.
void auth_flags_define(Command&);

// The sub-verbs of `vyn api seal`: the seal reader.
namespace api_seal_verb {
void define_describe(Command&);  // seal/seal_read.cpp
void define_verify(Command&);

inline constexpr CommandTable table{
    row<Describe>("describe", define_describe, run_elsewhere),
    row<Verify>("verify", define_verify, run_elsewhere),
};
}  // namespace api_seal_verb

// The sub-verb variant of api/verbs.hpp follows this table's rows.
static_assert(std::is_same_v<ApiSealCommand, RecordOf<api_seal_verb::table>>);

// Adds `describe` and `verify` to the `seal` verb.
void api_seal_verbs_define(Command&);

constexpr auto api_verb::Seal::fields() {
    return std::tuple{subgroup(&Seal::command, api_seal_verb::table)};
}

namespace api_verb {

// Shared by the verbs of hosted shells and the engine room.
inline constexpr const char* shell_instance_help = "The shell instance id (must match the link token's instance)";
inline constexpr const char* calling_id_help = "The calling endpoint id";
// A shell's link token: its only credential, so a secret.
Arg link_arg(ValueField link);
// The engine-room verbs: the about, and a long about whose first paragraph
// is the about with a full stop.
void engine_room_about(Command& cmd, const char* about, const char* second);
// A verb whose one argument is the endpoint id, then the caller proof.
void define_id_verb(Command& cmd, const char* about);

// Each in the file of its verb.
void define_seed(Command&);
void define_listen(Command&);
void define_bind(Command&);
void define_psyche_download(Command&);
void define_boundary(Command&);
void define_session_end(Command&);
void define_shutdown(Command&);
void define_state(Command&);
void define_echo_gate(Command&);
void define_poll(Command&);
void define_worker_start(Command&);
void define_worker_stop(Command&);
void define_worker_poll(Command&);
void define_presence(Command&);
void define_driven_by(Command&);
void define_history_log(Command&);
void define_digest_entry(Command&);
void define_bind_shell(Command&);
void define_emit(Command&);               // reporting.cpp
void define_drive_poll(Command&);
void define_tunnel(Command&);
void define_owner_shutdown(Command&);
void define_access_refresh(Command&);     // engineroom/
void define_empower(Command&);
void define_access_node_mode(Command&);
void define_access_node_surface_mode(Command&);
void define_endpoint_info(Command&);
void define_seal(Command&);               // seal/seal_read.cpp
void define_capability(Command&);
void define_hint(Command&);               // nowsignal.cpp
void define_io_events(Command&);
void define_now_signal(Command&);         // nowsignal.cpp

}  // namespace api_verb

}  // namespace vyn::cli
