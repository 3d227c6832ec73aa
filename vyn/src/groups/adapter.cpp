// The adapter group's definitions and the conversion into AdapterAction.
// The parser validates no value and demands no source for `add`; only --gh
// and --https exclude each other.
#include "vyn/cli/groups/adapter.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

namespace {

constexpr const char* option_help = "`<adapter>` or `<adapter>:<profile>`";
constexpr const char* manifest_help =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent "
    "dir is the "
    "install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

Command service_command() {
    constexpr const char* about =
        "The adapter's resident service: the background process vyn's daemon supervises on the adapter's "
        "behalf when "
        "its manifest declares a `[service]` section. Read-only — `list` and `status` report what the daemon "
        "is "
        "supervising and never change it";
    Command cmd("service");
    cmd.subcommand(Command("list"))
        .subcommand(Command("status").arg(positional("option").required()))
        .subcommand_required();
    return cmd.about(about).long_about(paragraphs(
        about, {"(Distinct from `vyn node`'s \"service\" wording, which means the OS service manager "
                "hosting the vyn daemon itself.)"}));
}

std::expected<AdapterServiceAction, ParseError> service_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "list") return AdapterServiceAction(adapter_service_action::List{});
    if (name == "status")
        return r.done<AdapterServiceAction>(adapter_service_action::Status{r.text("option")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace

Command& adapter_subcommands(Command& cmd) {
    return cmd
        .subcommand(
            Command("add")
                .arg(positional("path").help("Local manifest source (omit when using --github or --release)"))
                .arg(option("github").help(
                    "GitHub source `user/repo` — shallow-clone the repo and register the clone "
                    "root. Manifest-first, then install via the declared `[update]` avenue"))
                .arg(option("release").help("GitHub release source `user/repo` — fetch the adapter archive "
                                            "asset from the release and "
                                            "register it: ships built binaries, source-free and versioned "
                                            "(the pattern for a monorepo whose "
                                            "adapter is a subdir)"))
                .arg(option("tag").help("Release tag for --release (default: the latest release)"))
                .arg(option("asset").help(
                    "Release asset name for --release (default: adapter.vyn — a tar archive "
                    "whose root holds manifest.toml + strings/ + binaries)"))
                .arg(flag("gh").conflicts_with("https").help(
                    "Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + "
                    "GH_TOKEN, "
                    "so vyn custodies no token). Mutually exclusive with --https. Default: auto (gh when "
                    "installed+authed, else HTTPS)"))
                .arg(flag("https").help("Force direct HTTPS transport for --release (public repos). Mutually "
                                        "exclusive with --gh. Default: auto"))
                .about("Register an adapter from a local path (a dir holding `manifest.toml`, or the "
                       "manifest file "
                       "itself) or from GitHub (`--github user/repo`, cloned under `adapters/_github/`). "
                       "Manifest-first: an invalid manifest registers nothing. Install is the first update — "
                       "the "
                       "declared `[update]` avenue is conducted once after recording"))
        .subcommand(
            Command("remove")
                .arg(positional("name").required())
                .arg(flag("force").help(
                    "Conduct the manifest `uninstall` template now, without waiting for quiesce"))
                .about(
                    "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep "
                    "running. The manifest's optional `uninstall` template is conducted only with --force "
                    "until "
                    "quiesce detection lands"))
        .subcommand(
            Command("list").about("List registered adapters (active and soft-deregistered), each followed by "
                                  "its shipped + local profiles as composite options"))
        .subcommand(
            Command("version")
                .arg(positional("option").required().help(option_help))
                .about("Print a registered adapter's declared version — the `[adapter].version` from its "
                       "manifest. Resolves the option's merged view like the other adapter commands; exit 1 "
                       "if the adapter is not registered"))
        .subcommand(
            Command("hints")
                .arg(positional("option").required().help(option_help))
                .about("Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire "
                       "it and the text it surfaces. This is the command a shell-hint teaser names: the "
                       "teaser tells an agent that a hint exists, and this shows the text without "
                       "instantiating anything. Resolves the option's merged view, so a profile's overlay is "
                       "what prints"))
        .subcommand(Command("create-profile")
                        .arg(positional("adapter").required().help("The parent adapter (must be registered)"))
                        .arg(positional("name").required().help(
                            "The local profile name (the `:<profile>` of the composite "
                            "address)"))
                        .arg(option("from").help("Read the overlay TOML from this file instead of stdin"))
                        .about("Create (or overwrite) a **local** profile — a node-local sparse overlay "
                               "registered beside the "
                               "adapter that survives `adapter add` re-registration. The overlay TOML is "
                               "read from `--from "
                               "<file>` or piped stdin (empty = a placeholder profile to populate later with "
                               "`set-string`). "
                               "Refuses a name shadowing a shipped profile, an invalid name, or an overlay "
                               "that loosens a "
                               "consent floor — nothing is written unless every check passes"))
        .subcommand(
            Command("delete-profile")
                .arg(positional("adapter").required())
                .arg(positional("name").required())
                .about(
                    "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) "
                    "and errors if no local file exists"))
        .subcommand(
            Command("get-string")
                .arg(positional("option").required().help(option_help))
                .arg(positional("key").required().help(
                    "Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"))
                .about(
                    "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
                    "<key.path>`). Resolves through the profile overlay like every other consumer; prints "
                    "the "
                    "value (strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — "
                    "never "
                    "executed"))
        .subcommand(
            Command("digest-proof")
                .arg(
                    positional("option").required().help("`<adapter>` or `<adapter>:<profile>` (must declare "
                                                         "`[digest]`)"))
                .arg(option("sample").help(
                    "A real session-log sample to run the extractor over (recommended)"))
                .arg(option("session").help(
                    "The `{session_id}` to fill into the extractor command (the daemon fills the live one at "
                    "runtime). Defaults to a placeholder so a `{session_id}`-templated extractor — the "
                    "published "
                    "shape — proofs; pin a real id when the file the extractor locates depends on it"))
                .arg(option("dir").help(
                    "Proof against an on-disk install **dir** instead of the registered adapter: binaries "
                    "resolve in "
                    "this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
                    "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its "
                    "build "
                    "dir"))
                .arg(option("manifest").help(manifest_help))
                .about(
                    "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared "
                    "extractor over `--sample <log>` (or the declared source) and prints the parsed contract "
                    "records, the rendered digest, and **every dropped line with its reason** — the "
                    "author-time "
                    "answer to \"`vyn endpoint digest` returns nothing\" (no silent empty). Exit 1 if any "
                    "line "
                    "drops or nothing parses"))
        .subcommand(
            Command("translate-proof")
                .arg(positional("option").required().help("`<adapter>` or `<adapter>:<profile>` (must "
                                                          "declare `[message-idle-translation-binary]`)"))
                .arg(option("event").required().help("The inbound `<EVENT…>` envelope to feed. `{id}` and "
                                                     "`{session_id}` tokens in it are filled as "
                                                     "the daemon fills them"))
                .arg(option("session").help(
                    "The `{session_id}` to fill into the event envelope (the daemon fills the live one at "
                    "runtime). "
                    "Defaults to a placeholder; pin a real id when the binary's behavior depends on it"))
                .arg(option("dir").help("Proof against an on-disk install **dir** instead of the registered "
                                        "adapter: the translation "
                                        "binary resolves in this dir before PATH (the same resolution the "
                                        "daemon uses) and the manifest "
                                        "defaults to `<dir>/manifest.toml`. No full extracted install needed "
                                        "— proof a DEV binary from "
                                        "its build dir"))
                .arg(option("manifest").help(manifest_help))
                .about("Prove an adapter's `[message-idle-translation-binary]` against an inbound event. "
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
                       "fails to spawn, emits nothing, emits no commit, or emits an unparseable line"))
        .subcommand(
            Command("set-string")
                .arg(
                    positional("option").required().help("`<adapter>:<profile>` — the local profile to edit"))
                .arg(positional("key").required().help("Dot-separated key path into `[strings]`"))
                .arg(positional("value").required().help("The string value to store"))
                .about(
                    "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over "
                    "editing the overlay file; refuses a shipped profile and a bare option (a local target "
                    "is "
                    "required — `create-profile` first)"))
        .subcommand(
            Command("update")
                .arg(positional("name").help("Adapters to update, comma-separated (all gh_release adapters "
                                             "if omitted). Names are validated "
                                             "before anything updates; a registered adapter without a "
                                             "gh_release avenue (e.g. a local-path "
                                             "dev registration) is skipped loudly, not failed"))
                .about(
                    "Update registered adapters that ship from their own GitHub releases: compare each "
                    "`[update] "
                    "avenue = \"gh_release\"` adapter's latest release version against the installed one "
                    "and, "
                    "when newer, fetch the release archive, verify it against the declared signing key if "
                    "any "
                    "(else trusting HTTPS + GitHub), and re-register. With no name, sweeps every gh_release "
                    "adapter; with a name, updates just that one"))
        .subcommand(
            Command("use")
                .arg(positional("target").required().help("`<adapter>[:profile]` to make active — or, with "
                                                          "`--clear`, the `<adapter>` or host `<binary>` "
                                                          "whose pointer to drop"))
                .arg(flag("clear").help("Clear the pointer for `target` instead of setting it"))
                .about("Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a "
                       "harness "
                       "session binds to when no `--adapter` is given. `vyn adapter use <adapter>[:profile]` "
                       "points "
                       "every host binary the adapter declares at it (run once per host binary you support); "
                       "`--clear <adapter|binary>` drops the pointer (resolution falls back to the "
                       "freshest-registered adapter). Never changed by install or update"))
        .subcommand(service_command());
}

bool adapter_has_subcommand(std::string_view name) {
    for (std::string_view known :
         {"add", "remove", "list", "version", "hints", "create-profile", "delete-profile", "get-string",
          "digest-proof", "translate-proof", "set-string", "update", "use", "service"})
        if (name == known) return true;
    return false;
}

std::expected<AdapterAction, ParseError> adapter_action_from_matches(Matches& matches) {
    using namespace adapter_action;
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "add")
        return r.done<AdapterAction>(Add{r.optional_text("path"), r.optional_text("github"),
                                         r.optional_text("release"), r.optional_text("tag"),
                                         r.optional_text("asset"), r.flag("gh"), r.flag("https")});
    if (name == "remove") return r.done<AdapterAction>(Remove{r.text("name"), r.flag("force")});
    if (name == "list") return AdapterAction(List{});
    if (name == "version") return r.done<AdapterAction>(Version{r.text("option")});
    if (name == "hints") return r.done<AdapterAction>(Hints{r.text("option")});
    if (name == "create-profile")
        return r.done<AdapterAction>(
            CreateProfile{r.text("adapter"), r.text("name"), r.optional_text("from")});
    if (name == "delete-profile")
        return r.done<AdapterAction>(DeleteProfile{r.text("adapter"), r.text("name")});
    if (name == "get-string") return r.done<AdapterAction>(GetString{r.text("option"), r.text("key")});
    if (name == "digest-proof")
        return r.done<AdapterAction>(DigestProof{r.text("option"), r.optional_text("sample"),
                                                 r.optional_text("session"), r.optional_text("dir"),
                                                 r.optional_text("manifest")});
    if (name == "translate-proof")
        return r.done<AdapterAction>(TranslateProof{r.text("option"), r.text("event"),
                                                    r.optional_text("session"), r.optional_text("dir"),
                                                    r.optional_text("manifest")});
    if (name == "set-string")
        return r.done<AdapterAction>(SetString{r.text("option"), r.text("key"), r.text("value")});
    if (name == "update") return r.done<AdapterAction>(Update{r.optional_text("name")});
    if (name == "use") return r.done<AdapterAction>(Use{r.text("target"), r.flag("clear")});
    if (name == "service") {
        auto service = service_action_from_matches(m);
        if (!service) return std::unexpected(std::move(service.error()));
        return r.done<AdapterAction>(Service{std::move(*service)});
    }
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
