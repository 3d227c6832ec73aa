// The definitions of the `vyn api` verbs: each verb's arguments, help and
// value forms, are written beside the verb's body in this folder and
// declared with the rows (verbs.hpp); here are the parts several verbs share.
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

// Adds `describe` and `verify` to the `seal` verb.
void api_seal_verbs_define(Command&);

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

}  // namespace api_verb

}  // namespace vyn::cli
