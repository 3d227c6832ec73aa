// The adapter group's definitions and readers, and the command that mounts
// it. The parser validates no value and demands no source for `add`; only
// --gh and --https exclude each other.
#include "vyn/cli/groups/adapter.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

constexpr const char* option_help = "`<adapter>` or `<adapter>:<profile>`";
constexpr const char* manifest_help =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent "
    "dir is the "
    "install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

}  // namespace

namespace adapter_service_action {

void define_list(Command& cmd) {
    constexpr const char* about =
        "List every registered adapter's declared service and its supervision state: the declared start "
        "trigger, whether it is running, whether an update is holding it, and any relaunch suppression with "
        "the captured startup output behind it";
    cmd.about(about).long_about(
        paragraphs(about, {"The daemon is the only source: it holds the child handles. "
                           "With no daemon running there is no answer to give, and "
                           "none is invented."}));
}

void define_status(Command& cmd) {
    cmd.arg(positional(&Status::option).required().help(option_help))
        .about(
            "Report one adapter option's service state (`<adapter>` or `<adapter>:<profile>`). Exit 1 if "
            "nothing declares or supervises it");
}

}  // namespace adapter_service_action

namespace adapter_action {

void define_add(Command& cmd) {
    cmd.arg(positional(&Add::path).help("Local manifest source (omit when using --github or --release)"))
        .arg(option(&Add::github)
                 .help("GitHub source `user/repo` — shallow-clone the repo and register the clone "
                       "root. Manifest-first, then install via the declared `[update]` avenue"))
        .arg(option(&Add::release)
                 .help("GitHub release source `user/repo` — fetch the adapter archive "
                       "asset from the release and "
                       "register it: ships built binaries, source-free and versioned "
                       "(the pattern for a monorepo whose "
                       "adapter is a subdir)"))
        .arg(option(&Add::tag).help("Release tag for --release (default: the latest release)"))
        .arg(option(&Add::asset)
                 .help("Release asset name for --release (default: adapter.vyn — a tar archive "
                       "whose root holds manifest.toml + strings/ + binaries)"))
        .arg(flag(&Add::gh)
                 .conflicts_with(&Add::https)
                 .help("Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + "
                       "GH_TOKEN, "
                       "so vyn custodies no token). Mutually exclusive with --https. Default: auto (gh when "
                       "installed+authed, else HTTPS)"))
        .arg(flag(&Add::https)
                 .help("Force direct HTTPS transport for --release (public repos). Mutually "
                       "exclusive with --gh. Default: auto"))
        .arg(option(&Add::signing_key)
                 .conflicts_with(&Add::allow_unsigned)
                 .help("For --release: the publisher's Ed25519 public key (64 hex digits); the asset is "
                       "installed only when the release's `<asset>.sig` verifies against it"))
        .arg(flag(&Add::allow_unsigned)
                 .help("For --release: install the asset without checking a signature, "
                       "for this one install (without --signing-key or this flag, a "
                       "release is refused before anything is fetched)"))
        .about(
            "Register an adapter from a local path (a dir holding `manifest.toml`, or the "
            "manifest file "
            "itself) or from GitHub (`--github user/repo`, cloned under `adapters/_github/`). "
            "Manifest-first: an invalid manifest registers nothing. Install is the first update — "
            "the "
            "declared `[update]` avenue is conducted once after recording");
}

void define_remove(Command& cmd) {
    cmd.arg(positional(&Remove::name).required())
        .arg(flag(&Remove::force)
                 .help("Conduct the manifest `uninstall` template now, without waiting for quiesce"))
        .about(
            "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep "
            "running. The manifest's optional `uninstall` template is conducted only with --force "
            "until "
            "quiesce detection lands");
}

void define_list(Command& cmd) {
    cmd.about(
        "List registered adapters (active and soft-deregistered), each followed by "
        "its shipped + local profiles as composite options");
}

void define_version(Command& cmd) {
    cmd.arg(positional(&Version::option).required().help(option_help))
        .about(
            "Print a registered adapter's declared version — the `[adapter].version` from its "
            "manifest. Resolves the option's merged view like the other adapter commands; exit 1 "
            "if the adapter is not registered");
}

void define_hints(Command& cmd) {
    cmd.arg(positional(&Hints::option).required().help(option_help))
        .about(
            "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire "
            "it and the text it surfaces. This is the command a shell-hint teaser names: the "
            "teaser tells an agent that a hint exists, and this shows the text without "
            "instantiating anything. Resolves the option's merged view, so a profile's overlay is "
            "what prints");
}

void define_create_profile(Command& cmd) {
    cmd.arg(positional(&CreateProfile::adapter).required().help("The parent adapter (must be registered)"))
        .arg(positional(&CreateProfile::name)
                 .required()
                 .help("The local profile name (the `:<profile>` of the composite "
                       "address)"))
        .arg(option(&CreateProfile::from).help("Read the overlay TOML from this file instead of stdin"))
        .about(
            "Create (or overwrite) a **local** profile — a node-local sparse overlay "
            "registered beside the "
            "adapter that survives `adapter add` re-registration. The overlay TOML is "
            "read from `--from "
            "<file>` or piped stdin (empty = a placeholder profile to populate later with "
            "`set-string`). "
            "Refuses a name shadowing a shipped profile, an invalid name, or an overlay "
            "that loosens a "
            "consent floor — nothing is written unless every check passes");
}

void define_delete_profile(Command& cmd) {
    cmd.arg(positional(&DeleteProfile::adapter).required())
        .arg(positional(&DeleteProfile::name).required())
        .about(
            "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) "
            "and errors if no local file exists");
}

void define_get_string(Command& cmd) {
    cmd.arg(positional(&GetString::option).required().help(option_help))
        .arg(positional(&GetString::key)
                 .required()
                 .help("Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"))
        .about(
            "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
            "<key.path>`). Resolves through the profile overlay like every other consumer; prints "
            "the "
            "value (strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — "
            "never "
            "executed");
}

void define_digest_proof(Command& cmd) {
    cmd.arg(positional(&DigestProof::option)
                .required()
                .help("`<adapter>` or `<adapter>:<profile>` (must declare "
                      "`[digest]`)"))
        .arg(option(&DigestProof::sample)
                 .help("A real session-log sample to run the extractor over (recommended)"))
        .arg(
            option(&DigestProof::session)
                .help(
                    "The `{session_id}` to fill into the extractor command (the daemon fills the live one at "
                    "runtime). Defaults to a placeholder so a `{session_id}`-templated extractor — the "
                    "published "
                    "shape — proofs; pin a real id when the file the extractor locates depends on it"))
        .arg(
            option(&DigestProof::dir)
                .help(
                    "Proof against an on-disk install **dir** instead of the registered adapter: binaries "
                    "resolve in "
                    "this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
                    "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its "
                    "build "
                    "dir"))
        .arg(option(&DigestProof::manifest).help(manifest_help))
        .about(
            "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared "
            "extractor over `--sample <log>` (or the declared source) and prints the parsed contract "
            "records, the rendered digest, and **every dropped line with its reason** — the "
            "author-time "
            "answer to \"`vyn endpoint digest` returns nothing\" (no silent empty). Exit 1 if any "
            "line "
            "drops or nothing parses");
}

void define_translate_proof(Command& cmd) {
    cmd.arg(positional(&TranslateProof::option)
                .required()
                .help("`<adapter>` or `<adapter>:<profile>` (must "
                      "declare `[message-idle-translation-binary]`)"))
        .arg(option(&TranslateProof::event)
                 .required()
                 .help("The inbound `<EVENT…>` envelope to feed. `{id}` and "
                       "`{session_id}` tokens in it are filled as "
                       "the daemon fills them"))
        .arg(option(&TranslateProof::session)
                 .help("The `{session_id}` to fill into the event envelope (the daemon fills the live one at "
                       "runtime). "
                       "Defaults to a placeholder; pin a real id when the binary's behavior depends on it"))
        .arg(option(&TranslateProof::dir)
                 .help("Proof against an on-disk install **dir** instead of the registered "
                       "adapter: the translation "
                       "binary resolves in this dir before PATH (the same resolution the "
                       "daemon uses) and the manifest "
                       "defaults to `<dir>/manifest.toml`. No full extracted install needed "
                       "— proof a DEV binary from "
                       "its build dir"))
        .arg(option(&TranslateProof::manifest).help(manifest_help))
        .about(
            "Prove an adapter's `[message-idle-translation-binary]` against an inbound event. "
            "Spawns and "
            "feeds the declared translation binary exactly as the daemon does at idle-delivery — "
            "sends "
            "the `init` line then the `--event` envelope and reads back the emitted "
            "keystroke-command "
            "stream (`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed author-readable. This is "
            "the EMIT "
            "half ONLY: it proves the binary's spawn-feed-emit contract; it does NOT exercise the "
            "daemon's "
            "atomic PTY apply or controller buffering. Fills `{id}` and `{session_id}` into the "
            "envelope "
            "the same way the daemon does (use `--session` to pin the session id). Exit 1 if the "
            "binary "
            "fails to spawn, emits nothing, emits no commit, or emits an unparseable line");
}

void define_set_string(Command& cmd) {
    cmd.arg(positional(&SetString::option)
                .required()
                .help("`<adapter>:<profile>` — the local profile to edit"))
        .arg(positional(&SetString::key).required().help("Dot-separated key path into `[strings]`"))
        .arg(positional(&SetString::value).required().help("The string value to store"))
        .about(
            "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over "
            "editing the overlay file; refuses a shipped profile and a bare option (a local target "
            "is "
            "required — `create-profile` first)");
}

void define_update(Command& cmd) {
    cmd.arg(positional(&Update::name)
                .help("Adapters to update, comma-separated (all gh_release adapters "
                      "if omitted). Names are validated "
                      "before anything updates; a registered adapter without a "
                      "gh_release avenue (e.g. a local-path "
                      "dev registration) is skipped loudly, not failed"))
        .arg(flag(&Update::allow_unsigned)
                 .help("Install a release of an adapter whose manifest names no "
                       "`signing_key`, unchecked, for this one run (without it such a release "
                       "is refused before anything is fetched)"))
        .about(
            "Update registered adapters that ship from their own GitHub releases: compare each "
            "`[update] "
            "avenue = \"gh_release\"` adapter's latest release version against the installed one "
            "and, "
            "when newer, fetch the release archive, verify it against the declared signing key "
            "(a release of an adapter without one is refused unless --allow-unsigned is given), and "
            "re-register. With no name, sweeps every gh_release "
            "adapter; with a name, updates just that one");
}

void define_use(Command& cmd) {
    cmd.arg(positional(&Use::target)
                .required()
                .help("`<adapter>[:profile]` to make active — or, with "
                      "`--clear`, the `<adapter>` or host `<binary>` "
                      "whose pointer to drop"))
        .arg(flag(&Use::clear).help("Clear the pointer for `target` instead of setting it"))
        .about(
            "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a "
            "harness "
            "session binds to when no `--adapter` is given. `vyn adapter use <adapter>[:profile]` "
            "points "
            "every host binary the adapter declares at it (run once per host binary you support); "
            "`--clear <adapter|binary>` drops the pointer (resolution falls back to the "
            "freshest-registered adapter). Never changed by install or update");
}

void define_service(Command& cmd) {
    constexpr const char* about =
        "The adapter's resident service: the background process vyn's daemon supervises on the adapter's "
        "behalf when "
        "its manifest declares a `[service]` section. Read-only — `list` and `status` report what the daemon "
        "is "
        "supervising and never change it";
    define_adapter_service_verbs(cmd).subcommand_required();
    cmd.about(about).long_about(paragraphs(
        about, {"(Distinct from `vyn node`'s \"service\" wording, which means the OS service manager "
                "hosting the vyn daemon itself.)"}));
}

}  // namespace adapter_action

namespace command {

void define_adapter(Command& cmd) {
    adapter_action::table.define(cmd).subcommand_required();
    cmd.about("Adapter registration: what this node can drive/launch")
        .long_about(
            paragraphs("Adapter registration: what this node can drive/launch",
                       {"The node-local registered set (one command for harness and shell adapters). Feeds "
                        "creation-time adapter selection, shell discovery, and the self-update ripple."}));
}

}  // namespace command

Command& define_adapter_service_verbs(Command& cmd) {
    return adapter_service_action::table.define(cmd);
}

std::expected<AdapterServiceCmd, ParseError> match_adapter_service_verb(Matches& matches) {
    return adapter_service_action::table.read(matches);
}

std::expected<AdapterAction, ParseError> adapter_record_from_matches(Matches& matches) {
    return adapter_action::table.read(matches);
}

}  // namespace vyn::cli
