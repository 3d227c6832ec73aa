// `vyn adapter update [NAMES]`: one adapter after the other, each to its end;
// a failure of one never stops the others. The swap is the only step that
// changes an adapter's files, and nothing downloaded is unpacked before its
// signature (when the manifest names a key) has been checked.
#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/handlers/update/release_stage.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;
namespace reg = runtime::registry;

// Returns a view into the caller's buffer, so the result lives only as long as the text behind
// `s`. The cast to unsigned char is needed because std::isspace is undefined for negative values,
// which a plain char holding a UTF-8 byte can be. " a b " gives "a b", and blank input gives an
// empty view.
std::string_view update_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Best-effort delete: the error goes into a local code that is dropped, so a file that is missing
// or cannot be removed neither throws nor replaces the outcome the caller is about to report.
void remove_file_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Stores the release asset beneath the adapters directory and returns its path, without judging
// its content; adapter_update_one does that before it uses the file. The tag is the version with a
// "v" in front, so `version` must come without one: "1.4.0" asks for "v1.4.0".
std::expected<fs::path, std::string> fetch_update_archive(const AdapterEnv& env, const ReleaseHooks& hooks,
                                                          std::string_view repo, std::string_view version,
                                                          std::string_view asset, bool use_gh) {
    const fs::path area = env.adapters / "_github";
    std::error_code ec;
    // Modes 0700 here and 0600 on the archive below ask for access by the owner alone.
    sys::create_dirs(area, 0700, ec);
    if (ec) return std::unexpected(ec.message());
    auto bytes = hooks.asset_bytes(repo, fmt::format("v{}", version), asset, use_gh, area);
    if (!bytes) return std::unexpected(bytes.error());
    // The name depends on the repo and not on the version, so each download for a repo lands on
    // the same path. Two adapters of one repo can share it because each update is done with its
    // archive before the next one starts.
    const fs::path archive = area / (repo_slug(repo) + ".update.vyn");
    if (auto written = sys::write_file(archive, *bytes, 0600); !written) return std::unexpected(written.error().message());
    return archive;
}

// Reads the archive back from disk instead of taking the download buffer, so the signature is
// checked against the bytes as stored. The read is capped at adapter_archive_bytes, and the tag is
// built with the same "v" prefix as in the fetch, so that both name the same release.
std::expected<void, std::string> verify_update_archive(const ReleaseHooks& hooks, const fs::path& adapters,
                                                       std::string_view repo, std::string_view version,
                                                       std::string_view asset, const fs::path& archive,
                                                       std::string_view signing_key, bool use_gh) {
    auto bytes = sys::read_file_bounded(archive, proto::limits::adapter_archive_bytes);
    if (!bytes) return std::unexpected(bytes.error().message());
    return verify_release_signature(hooks, repo, fmt::format("v{}", version), asset, *bytes, signing_key, use_gh,
                                    adapters / "_github");
}

// Takes one adapter through lookup, fetch, signature check, core floor check, swap and
// re-registration, and returns on the first step that fails. `registered.update` must hold a
// value, since it is dereferenced without a test; adapter_update_command ensures that by calling
// only after is_gh_release.
AdapterUpdateOutcome adapter_update_one(const AdapterEnv& env, const ReleaseHooks& hooks,
                                        const reg::AdapterRecord& record, const reg::Manifest& registered,
                                        std::string_view core_version) {
    const std::string& name = record.name;
    // Prints the line and yields the Failed outcome in one go, so that `return fail(...)` cannot
    // report a failure without also counting it.
    auto fail = [&](const std::string& line) {
        (void)proto::emit_line(*env.err, line);
        return AdapterUpdateOutcome{AdapterUpdateOutcome::Failed{}};
    };
    const auto& update = *registered.update;
    if (!update.repo) return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: gh_release missing repo", name));
    const std::string& repo = *update.repo;
    const std::string asset = update.asset.value_or(std::string(default_adapter_asset));
    const std::string installed = registered.adapter.version;
    // Decided once and handed to the tag lookup, the archive fetch and the signature check, so
    // that all three use the same transport.
    const bool use_gh = transport_uses_gh(update.transport, hooks);

    auto latest = latest_release_tag(repo, use_gh, hooks);
    if (!latest) return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: latest release: {}", name, latest.error()));
    // The adapter's registered directory is both what the swap replaces and what is registered
    // again afterwards.
    const fs::path dir(record.source_dir);

    // Points at the old manifest until an update has been registered, then at `fresh`. Both are
    // declared out here because adapter_post_apply reads through the pointer after the branch that
    // fills `fresh` has ended.
    const reg::Manifest* manifest = &registered;
    std::optional<reg::Manifest> fresh;
    bool applied = false;
    // A latest release that does not count as newer downloads nothing, but control still reaches
    // adapter_post_apply below with `applied` false.
    if (!version_newer(*latest, installed)) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_UPDATE_UPTODATE:{}: installed {}, latest {}", name, installed, *latest));
    } else {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE:{}: {} -> {} (fetching {} from {})", name,
                                                     installed, *latest, asset, repo));
        // Nothing unsigned is fetched, unpacked or run unless the command line asked for it.
        if (!update.signing_key && !env.allow_unsigned)
            return fail(fmt::format("ADAPTER_UPDATE_REJECTED:{}: unsigned release — the manifest names no "
                                    "signing_key, so nothing was fetched; `vyn adapter update {} --allow-unsigned` "
                                    "installs this one unchecked",
                                    name, name));
        // Reached only with a signing key in the manifest or with env.allow_unsigned set, so the
        // refusal above comes before any archive has been downloaded.
        auto archive = fetch_update_archive(env, hooks, repo, *latest, asset, use_gh);
        if (!archive) return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: fetch: {}", name, archive.error()));
        // A declared key is checked even when unsigned releases are allowed: the flag matters only
        // for a manifest that names no key.
        if (update.signing_key) {
            auto verified = verify_update_archive(hooks, env.adapters, repo, *latest, asset, *archive,
                                                  *update.signing_key, use_gh);
            if (!verified) {
                remove_file_quietly(*archive);
                return fail(fmt::format("ADAPTER_UPDATE_REJECTED:{}: signature verification failed: {}", name,
                                        verified.error()));
            }
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_VERIFIED:{}: signature OK", name));
        } else {
            (void)proto::emit_line(*env.err,
                                   fmt::format("ADAPTER_UPDATE_UNSIGNED:{}: no signing_key — trusting HTTPS + GitHub",
                                               name));
        }
        // Scratch directory for the core floor check, beside the adapter's own directory. It is
        // removed beforehand in case an interrupted run left one, and again afterwards whatever
        // the verdict.
        const fs::path peek = sibling_stage_dir(dir, "floor-peek");
        {
            std::error_code ec;
            fs::remove_all(peek, ec);
        }
        // A value here is the reason for refusing; empty means the core is new enough. The check
        // runs before the adapter's directory is touched, so a refusal leaves the installed
        // version as it was.
        auto refused = check_core_floor(peek, *archive, core_version, name);
        {
            std::error_code ec;
            fs::remove_all(peek, ec);
        }
        if (refused) {
            remove_file_quietly(*archive);
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_REFUSED:{}: {}", name, *refused));
            // Refused is kept apart from Failed because adapter_update_exit_code gives it an exit
            // code of its own.
            return {AdapterUpdateOutcome::Refused{*refused}};
        }
        std::error_code ec;
        // The registered directory may have vanished since registration, so it is created before
        // either way of applying needs it.
        sys::create_dirs(dir, 0700, ec);
        if (ec) {
            remove_file_quietly(*archive);
            return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: create dest: {}", name, ec.message()));
        }
        // Either condition alone sends the swap through the daemon: a manifest with a service
        // while the daemon runs, or a live endpoint of this adapter. A hook that is not set counts
        // as "no".
        const bool supervised = registered.service.has_value() && hooks.daemon_alive && hooks.daemon_alive();
        const bool live = hooks.has_live_endpoint && hooks.has_live_endpoint(name);
        // A default-constructed expected<void> holds success, so the daemon branch assigns only on
        // failure and leaves the value alone when every step worked.
        std::expected<void, std::string> swapped;
        if (supervised || live) {
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_LIVE:{}: live endpoint(s) or a supervised "
                                                         "service — daemon-coordinated apply",
                                                         name));
            // Cleared and rebuilt for this run. The archive is opened in "unpack" and the finished
            // files are laid out in "tree", so that the daemon is handed nothing but the finished
            // tree.
            const fs::path staging = sibling_stage_dir(dir, "daemon-stage");
            fs::remove_all(staging, ec);
            sys::create_dirs(staging / "unpack", 0700, ec);
            // Skipped after a failure, so that `ec` still holds the error of the first directory.
            if (!ec) sys::create_dirs(staging / "tree", 0700, ec);
            if (ec) {
                swapped = std::unexpected(ec.message());
            } else if (auto filled = fill_and_deploy_stage(*archive, staging / "unpack", staging / "tree"); !filled) {
                // The chain stops at the first error. Mind the opposite senses:
                // fill_and_deploy_stage signals failure by lacking a value, daemon_apply by
                // returning one.
                swapped = std::unexpected(filled.error().message());
            } else if (auto err = hooks.daemon_apply(name, staging / "tree", dir)) {
                swapped = std::unexpected(*err);
            }
            // Runs as soon as daemon_apply has returned, so nothing may still need the staged tree
            // by then. Reusing `ec` loses nothing, since an earlier message has already been
            // copied into `swapped`.
            fs::remove_all(staging, ec);
        } else {
            // With nothing running from the directory, the swap is done in this process without
            // the daemon.
            swapped = apply_via_crc_stage(*archive, dir);
        }
        // Placed before the test of `swapped`, so that the archive goes after a success and after
        // a failure alike.
        remove_file_quietly(*archive);
        if (!swapped) return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: apply: {}", name, swapped.error()));

        // Must follow the swap, because it registers what now lies in `dir`. If it fails the
        // outcome is Failed although the new files are already in place.
        auto again = reg::registry_register(env.adapters, dir, env.now_ms, core_version, *env.err);
        if (!again) return fail(fmt::format("ADAPTER_UPDATE_FAIL:{}: re-register: {}", name, again.error().text()));
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_DONE:{} (re-registered)", again->first.name));
        applied = true;
        // `manifest` has to be repointed after the move, so that the service announcement and the
        // post-apply step see the new release's manifest and not the old one.
        fresh = std::move(again->second);
        manifest = &*fresh;
        if (env.announce_services) env.announce_services(*manifest, again->first.name);
        reconcile_serving_registry(env);
    }
    // With 1.2.0 installed and 1.3.0 applied, the post-apply step gets 1.2.0 as the previous
    // version and 1.3.0 as the current one; when nothing was applied, both are 1.2.0.
    const std::string version = applied ? *latest : installed;
    // Runs for an adapter that is up to date as well, and its failure makes the outcome Failed
    // even after a completed swap.
    if (!adapter_post_apply(env, *manifest, name, applied, installed, version, dir))
        return {AdapterUpdateOutcome::Failed{}};
    if (applied) return {AdapterUpdateOutcome::Updated{installed, *latest}};
    return {AdapterUpdateOutcome::UpToDate{installed}};
}

// The test for a present `update` comes first, so a manifest without that section is simply "no".
// A true result is what permits adapter_update_one to dereference it.
bool is_gh_release(const reg::Manifest& manifest) {
    return manifest.update && manifest.update->avenue == runtime::manifest::UpdateAvenue::GhRelease;
}

}  // namespace

// Has three results: no value when no argument was given, which the command takes as every
// registered adapter; a list of distinct names in the order first seen; or an error. "a, b,a"
// gives a and b.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_adapter_names(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma `comma` is npos and substr takes all that remains, so the last
        // name passes through the same steps before the loop ends.
        const std::string_view piece = update_trim(rest.substr(0, comma));
        // One blank piece rejects the whole argument: "", "a,,b" and "a," all end here, the last
        // because the text after its comma is empty.
        if (piece.empty()) return std::unexpected(fmt::format("empty adapter name in '{}'", *text));
        if (std::ranges::find(names, piece) == names.end()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// Turns an outcome into its closing line, such as "ADAPTER_UPDATE_SUMMARY:foo: updated 1.2.0 ->
// 1.3.0".
std::string adapter_update_summary_line(std::string_view name, const AdapterUpdateOutcome& outcome) {
    std::string what = std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            // Alternatives are matched by type at compile time. The final else stands for Failed,
            // so an alternative added later would print "FAILED" until it gets a branch of its
            // own.
            if constexpr (std::is_same_v<T, AdapterUpdateOutcome::Updated>)
                return fmt::format("updated {} -> {}", o.previous, o.version);
            else if constexpr (std::is_same_v<T, AdapterUpdateOutcome::UpToDate>)
                return fmt::format("up to date ({})", o.version);
            else if constexpr (std::is_same_v<T, AdapterUpdateOutcome::Skipped>)
                return "skipped (local registration — no gh_release avenue)";
            else if constexpr (std::is_same_v<T, AdapterUpdateOutcome::Refused>)
                return fmt::format("REFUSED ({})", o.reason);
            else
                return "FAILED";
        },
        outcome.value);
    return fmt::format("ADAPTER_UPDATE_SUMMARY:{}: {}", name, what);
}

// A failure outranks a refusal: Updated, Refused and Failed together give 1, Updated and Refused
// give 3. Skipped and up-to-date adapters count as success, and an empty list gives 0.
int adapter_update_exit_code(const std::vector<AdapterUpdateOutcome>& outcomes) {
    auto any = [&](auto pred) { return std::ranges::any_of(outcomes, pred); };
    if (any([](const auto& o) { return std::holds_alternative<AdapterUpdateOutcome::Failed>(o.value); })) return 1;
    if (any([](const auto& o) { return std::holds_alternative<AdapterUpdateOutcome::Refused>(o.value); })) return 3;
    return 0;
}

// Works in three phases: settle the names, update the targets in turn, then print the summary.
// Malformed names exit with 2, unknown ones with 1, both before any adapter is updated.
int adapter_update_command(const AdapterEnv& env, const ReleaseHooks& hooks, const std::optional<std::string>& names,
                           std::string_view core_version) {
    auto parsed = parse_adapter_names(names);
    if (!parsed) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_BAD_NAMES:{}", parsed.error()));
        return 2;
    }
    // `targets` keeps pointers into this list, so it must neither change nor go away before the
    // update loop is done.
    const reg::RegistryEntries entries = reg::registry_list(env.adapters, *env.err);
    std::vector<const std::pair<reg::AdapterRecord, reg::Manifest>*> targets;
    if (*parsed) {
        // Unknown names are collected instead of stopping at the first, so that one run reports
        // them all. A single one cancels the updates of the valid names too.
        std::vector<std::string> unknown;
        for (const std::string& n : **parsed) {
            auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.first.name == n; });
            if (it == entries.end())
                unknown.push_back(n);
            else
                targets.push_back(&*it);
        }
        if (!unknown.empty()) {
            for (const std::string& n : unknown)
                (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_UNKNOWN:{}: not a registered adapter", n));
            (void)proto::emit_line(*env.err, "ADAPTER_UPDATE_ABORTED: unknown adapter name(s) — nothing was updated");
            return 1;
        }
    } else {
        // Local registrations are included as well, so that a sweep shows them as skipped instead
        // of leaving them out.
        for (const auto& e : entries) targets.push_back(&e);
        // This early exit belongs to the sweep alone; a local adapter given by name goes through
        // the loop below and is reported as skipped.
        if (std::ranges::none_of(entries, [](const auto& e) { return is_gh_release(e.second); })) {
            (void)proto::emit_line(*env.err, "no gh_release adapters registered");
            return 0;
        }
    }
    // Outcomes are held back until the loop is over, so that the summary lines stand together
    // after the progress output of all adapters.
    std::vector<std::pair<std::string, AdapterUpdateOutcome>> results;
    for (const auto* target : targets) {
        const auto& [record, manifest] = *target;
        if (is_gh_release(manifest)) {
            results.emplace_back(record.name, adapter_update_one(env, hooks, record, manifest, core_version));
        } else {
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_SKIP:{}: local registration (no [update] "
                                                         "avenue = \"gh_release\") — skipped",
                                                         record.name));
            results.emplace_back(record.name, AdapterUpdateOutcome{AdapterUpdateOutcome::Skipped{}});
        }
    }
    std::vector<AdapterUpdateOutcome> outcomes;
    for (const auto& [name, outcome] : results) {
        (void)proto::emit_line(*env.err, adapter_update_summary_line(name, outcome));
        outcomes.push_back(outcome);
    }
    return adapter_update_exit_code(outcomes);
}

void adapter_action::define_update(Command& cmd) {
    // The name is not marked required: leaving it out is how a sweep of all adapters is requested.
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

}  // namespace vyn::cli
