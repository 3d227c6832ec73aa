#include "vyn/runtime/manifest/key_docs.hpp"

#include <array>

namespace vyn::runtime::manifest {

namespace {

struct KeyDoc {
    std::string_view record, key, text;
};

constexpr std::array key_docs{
    KeyDoc{"Manifest", "adapter", "The header: name, kind, version and the lowest core version the adapter tolerates."},
    KeyDoc{"Manifest", "hooks", "The `vyn api` command each of the harness's hook events fires, by event name."},
    KeyDoc{"Manifest", "session", "How sessions are launched: the role command templates and the watched directories."},
    KeyDoc{"Manifest", "env", "Environment variables the adapter injects into its sessions or reads from them, by name."},
    KeyDoc{"Manifest", "history", "Where the session's normalized history comes from; absent: no history source."},
    KeyDoc{"Manifest", "digest", "The session-digest extractor; absent: an adapter without a log pushes entries with `vyn api digest-entry`."},
    KeyDoc{"Manifest", "inject", "The input methods per activity state; absent: messages reach the agent through the hook channel."},
    KeyDoc{"Manifest", "io", "The IO-funnel compliance declaration; absent: the core parses nothing of this adapter's output."},
    KeyDoc{"Manifest", "message-idle-translation-binary",
           "The program that turns a message into keystrokes for the hosted terminal; absent: idle messages spool and are fed by polling."},
    KeyDoc{"Manifest", "service", "A resident program the daemon supervises for this adapter."},
    KeyDoc{"Manifest", "identity", "How the harness's own session id is obtained."},
    KeyDoc{"Manifest", "update", "How the adapter obtains newer versions of itself; absent: no update avenue."},
    KeyDoc{"Manifest", "shell", "The body of a shell adapter; present exactly when `kind = \"shell\"`."},
    KeyDoc{"Manifest", "profiles", "Shipped profiles: sparse overlays selected as `<adapter>:<profile>`."},
    KeyDoc{"Manifest", "strings", "Opaque data of the adapter's author, read by dotted path (`vyn adapter get-string`); never executed."},
    KeyDoc{"Manifest", "hints", "Keyword hints shown at most once per session; the first matching entry wins."},

    KeyDoc{"Adapter", "name", "The adapter's name: its registry key and the name in every message about it. Must not be blank."},
    KeyDoc{"Adapter", "kind", "`harness` hosts agents (and must not declare [shell]); `shell` provides a driven surface (and must)."},
    KeyDoc{"Adapter", "version", "The adapter's own version. Must not be blank."},
    KeyDoc{"Adapter", "min_vyn_core_version", "The lowest core version the adapter tolerates, a dotted numeric version; registration refuses an older core."},
    KeyDoc{"Adapter", "hostable_types", "The endpoint types this adapter can host, for example `LiveAgent` and `Worker`."},
    KeyDoc{"Adapter", "shortcut_basename", "Basename of the picker's launcher shortcuts (`<basename>-<id>`); absent means `vyn`."},
    KeyDoc{"Adapter", "web_short_path", "A served-name alias for the adapter's `web/` root; a safe, non-reserved served name."},
    KeyDoc{"Adapter", "docs_dir", "A directory inside the adapter folder with the adapter's own documentation, served under its `docs` segment; never absolute, never `..`."},
    KeyDoc{"Adapter", "host_binaries", "Harness executable basenames inside which this adapter hosts agents: the bind-time match key; empty: reachable only through `--adapter`."},

    KeyDoc{"IdleTranslationBinary", "command", "The translation program and its arguments, a command template with `{adapter_dir}` and `{adapter_name}`; the program resolves in the adapter folder. It reads JSON lines (`init`, `event`, `input`) and answers key commands (`text`, `key`, `delay_ms`, `commit`)."},
    KeyDoc{"IdleTranslationBinary", "path", "Deprecated: a bare path of the program, resolved in the adapter folder; use `command`. At most one of the two."},

    KeyDoc{"Session", "commune_dir", "A watched directory of a long-running agent: its commune directory."},
    KeyDoc{"Session", "signoff_dir", "A watched directory of a long-running agent: its signoff directory."},
    KeyDoc{"Session", "self", "The command that launches the program for an endpoint, with `{id}`, `{session_id}`, `{session_name}`, `{adapter_name}`, `{adapter_dir}` and `{node}`."},
    KeyDoc{"Session", "resume", "The command used instead of `self` to resume a session the harness reported; absent: a resume starts `self`."},
    KeyDoc{"Session", "psyche_init", "Retired: never run; declaring it opts the adapter into hosting a long-running agent."},
    KeyDoc{"Session", "psyche_resume", "A bounded step of the long-running agent's context pipeline."},
    KeyDoc{"Session", "echo_commune", "A bounded step of the long-running agent's context pipeline."},
    KeyDoc{"Session", "signoff", "The command of the agent's signoff."},
    KeyDoc{"Session", "notif", "The endpoint-native notification render, spawned when a notification surfaces, with `{notif_id}`, `{notif_from}`, `{notif_subnet}`, `{notif_body}`."},

    KeyDoc{"SessionRole", "command", "One command line with `{key}` placeholders; its first word is the program. Never run through a shell."},
    KeyDoc{"SessionRole", "cwd", "The working directory of the spawned process, a template like `command`."},
    KeyDoc{"SessionRole", "recursion_guard_env", "A variable set to \"1\" in the spawned process, so that its own hooks stop instead of calling back into the core."},
    KeyDoc{"SessionRole", "detach", "Read and written back; no part of the runtime acts on it."},
    KeyDoc{"SessionRole", "env_remove", "Variables removed from the environment the child would inherit."},
    KeyDoc{"SessionRole", "keys", "The substitution keys the core guarantees to fill for this role; each must be one the role can be given."},
    KeyDoc{"SessionRole", "invocation_budget_secs", "How long a bounded run of this role may take before it is killed: absent 90 s, at most 300 s."},

    KeyDoc{"Identity", "session_id_source", "`post_spawn`: discovered after the spawn; `uuid_inject`: the core injects a UUID and the harness echoes it."},
    KeyDoc{"Identity", "parent_ancestor_name", "The process-tree anchor name used when no session id is available."},

    KeyDoc{"Hook", "fires", "The command line the harness runs for the event: a `vyn api` invocation, held as written."},
    KeyDoc{"Hook", "reads", "The fields of the hook's standard input the command maps."},
    KeyDoc{"Hook", "can_inject", "Whether this hook can put context in front of the agent."},

    KeyDoc{"EnvVar", "direction", "`inject`: set in the session to `value`; `read`: captured from the session and offered to the digest extractor."},
    KeyDoc{"EnvVar", "value", "The value, a template with `{key}` placeholders (`{id}`, `{session_id}`, ...). Required for `inject`; the fallback for `read`."},
    KeyDoc{"EnvVar", "channel", "The injection channel of a harness that hosts itself; a hosted session inherits the broker's."},

    KeyDoc{"Inject", "activity", "The input methods while the endpoint is busy; empty stands for `hook`."},
    KeyDoc{"Inject", "idle", "The input methods while the endpoint is idle; empty stands for `hook`."},

    KeyDoc{"Io", "compliance", "The adapter declares it parses none of its own output, so the core may parse its turn payloads."},
    KeyDoc{"Io", "shortform", "False opts out of core-side short forms (the dispatch tag and the seal mint) while staying compliant; absent counts as true."},
    KeyDoc{"Io", "now_signal", "The adapter's standing tuning of the now-signal feed."},
    KeyDoc{"NowSignalSpec", "only", "When not empty, the only feed categories to render."},
    KeyDoc{"NowSignalSpec", "without", "Feed categories to suppress."},
    KeyDoc{"NowSignalSpec", "max_lines", "A cap, per poll, on the lines of each category."},

    KeyDoc{"Hint", "keywords", "Substrings compared without regard to case, or regular expressions with `regex`; none: the hint never fires."},
    KeyDoc{"Hint", "text", "The text surfaced to the agent when a keyword matches."},
    KeyDoc{"Hint", "regex", "Treat every keyword of this hint as a regular expression."},

    KeyDoc{"History", "strategy", "`fetcher`: the adapter emits the history; `locate_normalize`: the core locates and normalizes the transcript; `native`: the adapter pushes entries with `vyn api history-log`."},
    KeyDoc{"History", "fetcher", "Strategy `fetcher`: the command that emits the normalized history."},
    KeyDoc{"History", "locate_template", "Strategy `locate_normalize`: a template expanding to the raw transcript's path; also the digest's default source."},
    KeyDoc{"History", "normalize_command", "Strategy `locate_normalize`: the command that normalizes the raw transcript."},

    KeyDoc{"Digest", "strategy", "`locate_normalize`: the core locates the transcript for the extractor; `fetcher`: the extractor locates it itself."},
    KeyDoc{"Digest", "extractor", "The extractor command template, with `{session_id}`, `{cwd}`, the `read` variables of [env] and `{source}`."},
    KeyDoc{"Digest", "source", "A locate template of the log the extractor reads; absent: the [history] `locate_template`."},
    KeyDoc{"Digest", "window_turns", "How many user turns the digest keeps; greater than 0."},
    KeyDoc{"Digest", "arg_truncation", "The truncation width of tool arguments."},
    KeyDoc{"Digest", "sprint_collapse", "Whether consecutive tool records collapse into one sprint."},

    KeyDoc{"Service", "command", "The program the daemon supervises, a command template with `{adapter_dir}` and `{adapter_name}`. Must not be blank."},
    KeyDoc{"Service", "start", "`boot`: runs with the daemon; `bind`: starts at the adapter's first shell bind."},
    KeyDoc{"Service", "stop_grace_ms", "How long a stopping service may take to exit before it is killed; greater than 0."},

    KeyDoc{"Update", "avenue", "`delegated`: the adapter's own updater; `file_pull`: files pulled from a repository; `gh_release`: the adapter's GitHub releases."},
    KeyDoc{"Update", "command", "`delegated`: the command that runs the adapter's own updater."},
    KeyDoc{"Update", "repo", "`file_pull` and `gh_release`: the source repository (`user/repo` for releases)."},
    KeyDoc{"Update", "path_regex", "`file_pull`: the selector of the paths to pull."},
    KeyDoc{"Update", "asset", "`gh_release`: the release asset to fetch; absent means `adapter.vyn`."},
    KeyDoc{"Update", "signing_key", "The adapter's Ed25519 content-signing public key (64 hex digits) a pulled payload is verified against."},
    KeyDoc{"Update", "self_verifies", "`delegated`: the adapter attests that its updater verifies what it installs; otherwise the update is skipped."},
    KeyDoc{"Update", "uninstall", "A command run by `vyn adapter remove --force`; absent: the core's default cleanup."},
    KeyDoc{"Update", "message", "A notice printed when an update is actually applied."},
    KeyDoc{"Update", "post", "A command run after the avenue has resolved, in the same update run."},
    KeyDoc{"Update", "transport", "`gh_release`: `auto`, `gh` or `https` for fetching the asset."},
    KeyDoc{"UpdatePost", "command", "The post-step command, a template with `{adapter_dir}` and `{adapter_name}`. Must not be blank."},
    KeyDoc{"UpdatePost", "self_verifies", "The post-step attests that it verifies what it installs."},

    KeyDoc{"Shell", "spawn", "The command the daemon launches for each instance, with `{id}`, `{adapter_name}`, `{link_token}` and `{adapter_dir}`."},
    KeyDoc{"Shell", "ephemeral", "An ephemeral instance keeps no perch or history: closing it is its teardown."},
    KeyDoc{"Shell", "broadcast", "Where the adapter is offered for spawning; absent: nowhere."},
    KeyDoc{"Shell", "command_receipt", "How the shell program receives `vyn shell cmd` commands; absent behaves as `relay`."},
    KeyDoc{"Shell", "pre_close", "An instruction sent to the shell program when its link breaks, before it is stopped."},
    KeyDoc{"Shell", "close_timeout_ms", "The graceful window after `pre_close` before the instance is force-closed."},
    KeyDoc{"Shell", "persistent", "A persistent instance comes online whenever its owner endpoint is online."},
    KeyDoc{"Shell", "wake_command", "A watcher the daemon runs while the shell is offline; when it exits, the shell is revived."},
    KeyDoc{"Shell", "can_shutdown", "Pre-consent for the shell to suspend its owner with `vyn api owner-shutdown`."},
    KeyDoc{"Shell", "require_approval", "The per-spawn approval gate: `none`, `remembered` or `always`; a floor other settings may only tighten."},
    KeyDoc{"Shell", "max_instances_per_owner", "The most instances of this adapter one owner may have at once; absent: no ceiling."},
    KeyDoc{"Shell", "over_cap", "What a spawn at the ceiling does: `reject` or `approve`."},
    KeyDoc{"Shell", "capabilities", "The ops an agent may send the shell, one [shell.capabilities.<op>] each."},
    KeyDoc{"Shell", "sensory", "The payload types the shell may emit to its owner."},
    KeyDoc{"Shell", "drive", "The payload types the owner may push to the shell."},
    KeyDoc{"Shell", "tunnel", "The opt-in for the opaque byte tunnel over the owner-shell link."},
    KeyDoc{"ShellCapability", "args", "The names of the op's positional arguments, and so the most it takes."},
    KeyDoc{"ShellCapability", "require_approval", "The act gate of this op, applied to each use."},
    KeyDoc{"ShellCapability", "class_key", "A grant-qualifier class scoping a remembered grant; needs a gated `require_approval`."},
    KeyDoc{"Sensory", "types", "The sensory payload types the shell may emit with `vyn api emit`."},
    KeyDoc{"Drive", "types", "The drive payload types an owner may push with `vyn shell drive`."},
    KeyDoc{"Tunnel", "enable", "Whether the shell opens the tunnel when its link comes up."},
    KeyDoc{"Tunnel", "protocol", "A diagnostic label of the carried protocol; needs `enable = true`."},
};

}  // namespace

std::string_view manifest_key_description(std::string_view record, std::string_view key) {
    for (const auto& doc : key_docs)
        if (doc.record == record && doc.key == key) return doc.text;
    return {};
}

}  // namespace vyn::runtime::manifest
