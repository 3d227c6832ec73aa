// The api verbs that read or report rather than change an endpoint: the
// endpoint report, the adapter's capability, the situational feed and its
// keyword-hint alias, the io-event poll, and the seal reader with its
// sub-verbs. Manifest resolution, standard input and the cursor rule of
// `io-events` are the handlers'.
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/groups/api.hpp"

namespace vyn::cli {

namespace api_seal_verb {

void define_describe(Command& cmd) {
    cmd.arg(positional(&Describe::token).required().help("The seal token to describe"))
        .about(
            "Print the seal record's fields (token, content hash, minter, mint timestamp, ceremony kind) for "
            "a token. Read-only");
}

void define_verify(Command& cmd) {
    cmd.arg(positional(&Verify::token).required().help("The seal token to verify against"))
        .about(
            "Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over "
            "the "
            "exact bytes received, and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 "
            "only when BOUND. With no content on stdin this refuses and points at `describe`");
}

}  // namespace api_seal_verb

void api_seal_verbs_define(Command& cmd) {
    api_seal_verb::table.define(cmd);
}

std::expected<ApiSealCommand, ParseError> api_seal_command_extract(Matches& m) {
    return api_seal_verb::table.read(m);
}

namespace api_verb {

void define_endpoint_info(Command& cmd) {
    cmd.arg(positional(&EndpointInfo::id)
                .help("The endpoint id to report on. Omit to self-resolve the caller's perch"))
        .about(
            "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. "
            "With "
            "no id, reports the caller's own endpoint (like whoami); an explicit id reports that endpoint. "
            "Read-only");
}

void define_seal(Command& cmd) {
    api_seal_verbs_define(cmd);
    cmd.subcommand_required().about(
        "Wax seals: read a durable, citable proof of user authority over specific content. Read-only; "
        "answers on any member node of the seal's binding subnet");
}

void define_capability(Command& cmd) {
    cmd.about("Print the adapter's declared capability (`hostable_types`)");
}

void define_hint(Command& cmd) {
    constexpr const char* about =
        "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
        "(declaration order, first unseen wins) for the adapter's context channel. The per-session seen-set "
        "fires each hint once per `--session` (a `/clear` = a new session = re-armed). Select the manifest "
        "with a group-level option on `vyn api`, before `hint`: `--manifest <path>` supplies a path, or "
        "`--adapter <name[:profile]>` resolves a registered adapter. If neither route resolves a manifest, "
        "the command refuses";
    cmd.arg(option(&Hint::session)
                .required()
                .help("The harness session id keying the once-per-session seen-set"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"**A THIN ALIAS over `now-signal`'s HINTS category** (ratified 2026-07-29): it survives so "
             "existing adapters keep working and gains no independent behaviour, because two verbs "
             "answering one question is how an adapter ends up injecting both."}));
}

void define_io_events(Command& cmd) {
    constexpr const char* about =
        "The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller "
        "has not been shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way "
        "`now-signal` keeps seen-sets — **the same flag that authenticates the call**, because the harness "
        "session is one identity and two flags spelt one apart would be two ways to be wrong about it. "
        "`--after <seq>` lets a caller carry its own cursor instead, the way `endpoint digest --after` does. "
        "One of the two is required, because a poll with no cursor could only replay the log";
    cmd.arg(positional(&IoEvents::id).required().help("The endpoint whose events to read"))
        .arg(option(&IoEvents::after)
                 .value_parser(u64_value())
                 .help("Cursor: answer only with events newer than this seq. Wins over the session cursor "
                       "when both are given, and writes no session cursor"))
        .arg(option(&IoEvents::limit)
                 .value_parser(count_value())
                 .help("Cap how many events one poll answers with. The rest are NOT dropped — they are the "
                       "next poll's first rows, and the answer says it capped"));
    auth_flags_define(cmd);
    cmd.about(about).long_about(paragraphs(
        about,
        {"**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint digest`'s "
         "job. Use `--json` for the adapter-facing envelope, which is emitted even when it is empty.",
         "**Authenticated like `api poll`**, and for the same reason: this hands back the session's verbatim "
         "user input and agent output, which is the payload class addressed to the endpoint's occupant. A "
         "`--token` caller has no session identity and therefore uses `--after`."}));
}

void define_now_signal(Command& cmd) {
    cmd.arg(positional(&NowSignal::id).required().help("The calling endpoint id"))
        .arg(option(&NowSignal::session)
                 .required()
                 .help("The harness session id keying every category's seen-set. A `/clear` is a new session "
                       "and is "
                       "entitled to the picture once"))
        .arg(option(&NowSignal::user_input)
                 .default_value("")
                 .help("The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)"))
        .arg(option(&NowSignal::agent_output)
                 .default_value("")
                 .help("The agent's words this turn (MONICS, HINTS)"))
        .arg(flag(&NowSignal::spec_manifest)
                 .help("Take the category tuning from the manifest's `[io.now_signal]`"))
        .arg(option(&NowSignal::spec_file)
                 .path()
                 .help("Take the category tuning from this JSON file. Wins over `--spec-manifest`; "
                       "unreadable or malformed reads as the default picture, never as a refusal"))
        .about(
            "The ONE situational-awareness funnel: per-category XML under `<VYN-NOW-SIGNAL>`, DELTA-ONLY "
            "against per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be injected "
            "on every turn-boundary hook");
}

}  // namespace api_verb

}  // namespace vyn::cli
