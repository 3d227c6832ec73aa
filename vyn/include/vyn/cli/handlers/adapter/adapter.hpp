// `vyn adapter …`: the node-local adapter registry as the command line works
// it. Every verb takes an `AdapterEnv` (its sinks, the adapters directory and
// the few outside effects as hooks), so tests drive them against a temporary
// registry without a daemon, `git` or the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/adapter.hpp"
#include "vyn/hubs/servicehost/service_records.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::proto {
class Sink;
}
namespace vyn::runtime::registry {
struct AdapterRecord;
}

namespace vyn::cli {

// The release archive asked for when `--asset` is not given.
inline constexpr std::string_view default_adapter_asset = "adapter.vyn";
// Time limits of the outside programs the adapter verbs run.
inline constexpr std::chrono::seconds adapter_clone_limit{300};
inline constexpr std::chrono::seconds adapter_lifecycle_limit{300};
inline constexpr std::chrono::seconds adapter_post_step_limit{120};

// The daemon's adapter-service host as the adapter verbs reach it (its
// service socket, and the liveness probe that tells a daemon too old to
// serve the socket from no daemon at all).
struct AdapterServiceLink {
    std::function<std::expected<std::vector<hubs::servicehost::ServiceStatus>, wire::IoError>(
        const std::optional<std::string>& adapter)>
        status;
    std::function<std::expected<std::vector<hubs::servicehost::OptionOutcome>, wire::IoError>(
        std::string_view adapter)>
        reconcile;
    std::function<bool()> daemon_alive;
};

struct AdapterEnv {
    proto::Sink* out = nullptr;
    proto::Sink* err = nullptr;
    std::filesystem::path adapters;
    bool json = false;
    std::uint64_t now_ms = 0;   // the registration time of `add`
    std::string core_version;   // the running core's version
    std::string github_host = "github.com";
    bool color = false;  // styling of the update message on standard output
    // The command line's explicit word to take a release without a signing key, for this one run.
    bool allow_unsigned = false;
    // Standard input's whole text; none when it is a terminal.
    std::function<std::optional<std::string>()> read_stdin;
    // After a registration: ask the daemon to start what `[service]` declares
    // (prints its own lines, never fails).
    std::function<void(const runtime::manifest::Manifest&, std::string_view name)> announce_services;
    // After a deregistration: ask the daemon to stop what it no longer
    // declares (quiet, never fails).
    std::function<void(std::string_view name)> withdraw_services;
    AdapterServiceLink services;
    // Ask the daemon to reconcile the serving registry; the error text when it could not.
    std::function<std::optional<std::string>()> reconcile_serving;
    // `--release`: fetch and unpack the repository's release asset into
    // `<adapters>/_github/<slug>`; the directory, or none after printing why.
    // Empty: the release fetch of this process (fetch_release_adapter).
    std::function<std::optional<std::filesystem::path>(const adapter_action::Add&, std::string_view transport)>
        fetch_release;
};

// The environment of this process: standard output and error, the home's
// adapters directory, the clock, the daemon follow-ups.
AdapterEnv adapter_env_of_process(bool json, proto::Sink& out, proto::Sink& err);

// `acme/tools` and `acme\tools` give `acme-tools`.
std::string repo_slug(std::string_view repo);
// A slug names a directory that is deleted and replaced: it must be one plain
// path segment ("", ".", "..", and device names are not).
bool repo_slug_safe(std::string_view slug);
// " — " and the trimmed standard error, or the trimmed standard output when
// the error is blank, or nothing.
std::string exit_detail_suffix(std::string_view stderr_text, std::string_view stdout_text);
// "Some(<code>)", or "None" for a process that ended without one.
std::string exit_code_text(const std::optional<std::int32_t>& code);
// The "gh", "https" or "auto" the flags of `add` select: --gh wins over --https.
std::string_view add_transport(const adapter_action::Add& add);

// The registered adapter whose source directory is `<adapters>/_github/<slug>`.
std::optional<runtime::registry::AdapterRecord> find_github_registration(const std::filesystem::path& adapters,
                                                                         std::string_view repo);

// Asks the daemon to reconcile the serving registry; ADAPTER_WEB_PENDING when it could not.
void reconcile_serving_registry(const AdapterEnv& env);

// Runs an install or uninstall template once; prints ADAPTER_<label>_OK or _FAIL.
int run_lifecycle_template(const AdapterEnv& env, std::string_view label, std::string_view command_template);

// The manifest's `[update.post]` step (or, without one, the update message
// when `applied`); false when the step failed to run or exited non-zero.
bool adapter_post_apply(const AdapterEnv& env, const runtime::manifest::Manifest& manifest, std::string_view name,
                        bool applied, std::string_view previous_version, std::string_view version,
                        const std::filesystem::path& adapter_dir);

// `vyn adapter service list` (no option) and `status <OPTION>`.
int adapter_service_command(const AdapterEnv& env, const std::optional<std::string>& option);
// "<option>: <start part> — <state part>[ (<detail>)][ · advisory: <advisory>]".
std::string service_status_line(const hubs::servicehost::ServiceStatus& status);
// The words of an outcome in the ADAPTER_SERVICE lines.
std::string_view service_outcome_words(hubs::servicehost::ServiceOutcome outcome);
// After `add` or `update`: one ADAPTER_SERVICE line per outcome of the
// adapter's reconcile, or one ADAPTER_SERVICE_PENDING line when the daemon
// cannot be asked. A manifest without `[service]` is reconciled quietly, so a
// service the adapter no longer declares stops.
void report_service_reconcile(proto::Sink& err, const AdapterServiceLink& services,
                              const runtime::manifest::Manifest& manifest, std::string_view name);
// The link of this process: the home's service socket and the daemon's liveness probe.
AdapterServiceLink adapter_service_link_of_process();

int adapter_add(const AdapterEnv& env, const adapter_action::Add& add);
int adapter_remove(const AdapterEnv& env, const adapter_action::Remove& remove);
int adapter_list(const AdapterEnv& env);
int adapter_version_command(const AdapterEnv& env, std::string_view option);
int adapter_hints_command(const AdapterEnv& env, std::string_view option);
int adapter_create_profile(const AdapterEnv& env, const adapter_action::CreateProfile& create);
int adapter_delete_profile(const AdapterEnv& env, const adapter_action::DeleteProfile& del);
int adapter_get_string(const AdapterEnv& env, const adapter_action::GetString& get);
int adapter_set_string(const AdapterEnv& env, const adapter_action::SetString& set);
int adapter_use(const AdapterEnv& env, const adapter_action::Use& use);

// What a proof runs against: the registered option's merged manifest and
// source directory, or (with --dir or --manifest) a manifest on disk as it
// stands, no profile applied.
struct ProofTarget {
    std::filesystem::path install_dir;
    runtime::manifest::Manifest manifest;
};
std::expected<ProofTarget, std::string> resolve_proof_target(const std::filesystem::path& adapters,
                                                             std::string_view option,
                                                             const std::optional<std::string>& dir,
                                                             const std::optional<std::string>& manifest_path);
// The session id a proof fills when `--session` is not given, and the bound
// on the extractor run.
inline constexpr std::string_view PROOF_SESSION_ID = "proof-session";
inline constexpr std::chrono::seconds PROOF_RUN_LIMIT{30};
int digest_proof_command(const AdapterEnv& env, const adapter_action::DigestProof& proof);
// The translation proof's collection: all of it from the event line on, and
// each wait for the next key command; a program's unreadable lines kept for
// the report, the rest counted out.
inline constexpr std::chrono::seconds translate_proof_collect_limit{5};
inline constexpr std::chrono::milliseconds translate_proof_wait_step{250};
inline constexpr std::size_t translate_proof_diagnostics_kept = 64;
int translate_proof_command(const AdapterEnv& env, const adapter_action::TranslateProof& proof);
// A text key command as a quoted literal: backslash, quote, tab, CR and LF
// escaped, other control characters as \u{hex}.
std::string translate_text_literal(std::string_view text);

}  // namespace vyn::cli
