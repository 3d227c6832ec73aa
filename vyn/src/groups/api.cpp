// The api group: its options, the caller proof, the extraction of a parsed
// line into `ApiArgs`, the command that mounts the group, and the session
// start-up and lifecycle verbs.
#include "vyn/cli/groups/api.hpp"
#include "vyn/cli/api/dispatch.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

void auth_flags_define(Command& cmd) {
    cmd.arg(option(&AuthFlags::token)
                .secret()
                .help("Capability token proving association to the target perch"))
        .arg(option(&AuthFlags::session_id)
                 .help("Session id proving association (matches the perch's info.json)"));
}

void api_verbs_define(Command& cmd) {
    api_verb::table.define(cmd);
}

void api_group_define(Command& cmd) {
    cmd.arg(
           option(&ApiArgs::adapter)
               .help("adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` "
                     "override for adapter dev/iteration. Omitted, `listen` resolves the owning "
                     "adapter/profile at "
                     "bind from the seed's parent pid (host_binaries → active-profile pointer → "
                     "registered_at_ms)"))
        .arg(option(&ApiArgs::manifest)
                 .path()
                 .help("Path to the adapter's runtime manifest (when the command needs it)"));
    api_verbs_define(cmd);
    cmd.subcommand_required();
}

std::expected<ApiCommand, ParseError> api_command_extract(Matches& m) {
    return api_verb::table.read(m);
}

std::expected<ApiArgs, ParseError> api_args_extract(Matches& m) {
    auto args = read_record<ApiArgsRead>(m);
    if (!args) return std::unexpected(std::move(args.error()));
    return static_cast<ApiArgs>(std::move(*args));
}

namespace api_verb {

void define_seed(Command& cmd) {
    cmd.arg(option(&Seed::pid).required().value_parser(u32_value()))
        .arg(option(&Seed::session_id).required())
        .about("Harness-hosted startup: record an ephemeral seed keyed by parent pid");
}

void define_listen(Command& cmd) {
    cmd.arg(positional(&Listen::id).required())
        .arg(option(&Listen::parent_pid)
                 .value_parser(u32_value())
                 .help("Override the parent-pid anchor (defaults to the self-discovered PPID)"))
        .arg(flag(&Listen::once).help("Drain backlog + one receive cycle, then exit (testability)"))
        .arg(option(&Listen::subnet)
                 .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the "
                       "anchor is assigned at creation, never guessed)"))
        .arg(option(&Listen::session_id)
                 .help("Bind from this session id when the ephemeral seed is gone (a session going live "
                       "late, or after a daemon restart). With no live seed and no session id, listen "
                       "refuses (NO_SEED)"))
        .about("Consume a seed and hold the perch + relay loop (blocks)");
}

void define_bind(Command& cmd) {
    cmd.arg(positional(&Bind::id).required())
        .arg(option(&Bind::bind_session)
                 .long_form("set-session-id")
                 .help("The session id discovered post-spawn, written into the perch record"))
        .arg(option(&Bind::subnet).help("Anchor subnet for a NEW endpoint (see `listen`)"))
        .arg(option(&Bind::endpoint_type)
                 .long_form("type")
                 .default_value("live_agent")
                 .help("The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent "
                       "host); a non-agent endpoint — e.g. a `gateway` — binds with its own open-type tag. A "
                       "revive keeps the prior type unless this overrides it"));
    auth_flags_define(cmd);
    cmd.about("Post-spawn bind of a session to its perch");
}

void define_psyche_download(Command& cmd) {
    cmd.arg(positional(&PsycheDownload::id).required());
    auth_flags_define(cmd);
    cmd.about(
        "Emit the agent's resume context (durable role/live/project tiers + any not-yet-synthesized "
        "commune/signoff drop as pending slices) to stdout, for the harness adapter's SessionStart hook to "
        "inject as additional context");
}

void define_boundary(Command& cmd) {
    cmd.arg(positional(&Boundary::mode).required().one_of({"clear", "compact"}))
        .arg(positional(&Boundary::id).required())
        .arg(option(&Boundary::to_session)
                 .long_form("to-session-id")
                 .required()
                 .help("The new session id to rebind the perch to"));
    auth_flags_define(cmd);
    cmd.about("Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)");
}

void define_session_end(Command& cmd) {
    cmd.arg(positional(&SessionEnd::id).required()).arg(flag(&SessionEnd::erase));
    auth_flags_define(cmd);
    cmd.about("Soft teardown (spool/history preserved); `--erase` hard-wipes");
}

void define_shutdown(Command& cmd) {
    cmd.arg(positional(&Shutdown::id).required());
    auth_flags_define(cmd);
    cmd.about(
        "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `vyn "
        "shutdown` lifecycle path");
}

int run_seal(const Seal& seal, const Invocation& invocation) {
    return api_seal_verb::table.run(seal.command, invocation);
}

}  // namespace api_verb

namespace command {

void define_api(Command& cmd) {
    api_group_define(cmd);
    cmd.about("Harness-contract inbound surface (hook entry points)")
        .long_about(
            paragraphs("Harness-contract inbound surface (hook entry points)",
                       {"The entry points a harness's hooks fire to keep vyn-core's on-disk state in sync."}))
        .for_agents();
}

int run_api(const Api& api, const Invocation& invocation) {
    return api::api_dispatch(api.args, invocation.json);
}

}  // namespace command

}  // namespace vyn::cli
