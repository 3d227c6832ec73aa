// The parts of the api verbs' definitions that several verbs share.
#include "vyn/cli/api/definitions.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

void auth_flags_define(Command& cmd) {
    cmd.arg(option(&AuthFlags::token)
                .secret()
                .help("Capability token proving association to the target perch"))
        .arg(option(&AuthFlags::session_id)
                 .help("Session id proving association (matches the perch's info.json)"));
}

void api_seal_verbs_define(Command& cmd) {
    api_seal_verb::table.define(cmd);
}

namespace api_verb {

Arg link_arg(ValueField link) {
    return option(link).required().secret().help("Shell link token (the per-link credential from launch)");
}

void engine_room_about(Command& cmd, const char* about, const char* second) {
    cmd.about(about).long_about(paragraphs(about, {second}));
}

void define_id_verb(Command& cmd, const char* about) {
    cmd.arg(positional(&IdAndAuth::id).required());
    auth_flags_define(cmd);
    cmd.about(about);
}

}  // namespace api_verb

}  // namespace vyn::cli
