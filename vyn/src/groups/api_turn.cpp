// The api verbs a harness session's hooks fire during its turns, and those
// of nested worker endpoints. All carry the caller proof. The parser does
// not relate the payload options of `state` to each other or to the state:
// the contradictions its help names are the handler's to refuse.
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/api.hpp"

namespace vyn::cli::api_verb {

namespace {

// A verb whose one argument is the endpoint id, then the caller proof.
void define_id_verb(Command& cmd, const char* about) {
    cmd.arg(positional(&IdAndAuth::id).required());
    auth_flags_define(cmd);
    cmd.about(about);
}

}  // namespace

void define_state(Command& cmd) {
    constexpr const char* about = "Set activity state busy|idle (also arms the echo-gate sentinel)";
    cmd.arg(positional(&State::state).required().help("busy or idle (judged after the payload checks)"))
        .arg(positional(&State::id).required())
        .arg(flag(&State::no_gate))
        .arg(flag(&State::payload_stdin)
                 .help("Read the IO payload from **stdin**. Explicit because this verb is fired by adapters "
                       "on every hook: sniffing a non-tty stdin would block forever on an inherited-but-idle "
                       "pipe, wedging the hook"))
        .arg(option(&State::payload_file).help("Read the IO payload from a file"))
        .arg(flag(&State::mid)
                 .help("This payload is a MID-TURN span of agent output, not the turn's close: it is "
                       "reported `busy` "
                       "(the agent is still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and "
                       "refused with "
                       "no payload — both are contradictions rather than events"));
    auth_flags_define(cmd);
    cmd.about(about).long_about(paragraphs(
        about, {"Optionally carries the turn's IO payload for the event funnel: `busy` carries the "
                "USER_INPUT payload, `idle` the AGENT_OUTPUT end-of-turn payload. With no payload "
                "the call behaves exactly as it always has and emits nothing."}));
}

void define_echo_gate(Command& cmd) {
    cmd.arg(positional(&EchoGate::action).required().one_of({"set", "clear"}))
        .arg(positional(&EchoGate::id).required());
    auth_flags_define(cmd);
    cmd.about("Manage the echo-gate sentinel directly");
}

void define_poll(Command& cmd) {
    cmd.arg(positional(&Poll::id).required())
        .arg(flag(&Poll::include_deferred))
        .arg(option(&Poll::link).secret().help("Shell link token (the relay command-receipt drain)"));
    auth_flags_define(cmd);
    cmd.about(
        "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the "
        "link token is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames");
}

void define_worker_start(Command& cmd) {
    cmd.arg(positional(&WorkerStart::parent).required())
        .arg(option(&WorkerStart::agent_id).help("Adapter's own agent id (correlation metadata only)"))
        .arg(option(&WorkerStart::agent_type).help("Adapter's own agent type (correlation metadata only)"));
    auth_flags_define(cmd);
    cmd.about(
        "Create a nested worker perch under a parent. The worker id is minted by vyn-core (`{parent}-w{N}`) "
        "and echoed as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` "
        "are optional correlation metadata, never the perch identity");
}

void define_worker_stop(Command& cmd) {
    define_id_verb(cmd, "Tear down a worker perch");
}

void define_worker_poll(Command& cmd) {
    define_id_verb(cmd, "Drain a worker perch's messages");
}

void define_presence(Command& cmd) {
    define_id_verb(cmd, "Report user/agent presence at this endpoint");
}

void define_driven_by(Command& cmd) {
    define_id_verb(cmd, "Report which node (if any) is remote-driving this endpoint");
}

void define_history_log(Command& cmd) {
    define_id_verb(cmd, "Append normalized history (body on stdin) to the native history store");
}

void define_digest_entry(Command& cmd) {
    define_id_verb(cmd,
                   "Push one digest-record (the published contract JSON line, on stdin) for a log-less "
                   "adapter — appended to the perch's digest store, tailed by the session-digest projection");
}

}  // namespace vyn::cli::api_verb
