// `vyn adapter add`: manifest-first registration from a local path, a shallow
// clone of a repository, or a release asset. Nothing is registered unless the
// manifest validates; the install step after it is the adapter's first update,
// conducted only where it can be at add time.
#include <filesystem>

#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/install_decision.hpp"
#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/handlers/root/install.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/runtime/exec/program_check.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

void adapter_remove_tree_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The clone goes to `<slug>.staging` and replaces `<slug>` only once complete,
// so a failed clone leaves the previous one untouched.
std::optional<fs::path> adapter_clone(const AdapterEnv& env, std::string_view repo) {
    const fs::path base = env.adapters / "_github";
    const std::string slug = repo_slug(repo);
    const fs::path final_dir = base / slug;
    const fs::path staging = base / (slug + ".staging");
    adapter_remove_tree_quietly(staging);
    std::error_code ec;
    sys::create_dirs(base, 0700, ec);
    if (ec) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_CLONE_FAIL: create {}: {}", base.string(), ec.message()));
        return std::nullopt;
    }
    runtime::TemplateVars vars;
    vars["url"] = fmt::format("https://{}/{}.git", env.github_host, repo);
    vars["dest"] = staging.string();
    auto ran =
        runtime::run_command_template_plain("git clone --depth 1 \"{url}\" \"{dest}\"", vars, adapter_clone_limit, {});
    if (!ran) {
        adapter_remove_tree_quietly(staging);
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_CLONE_FAIL: {}", ran.error().text()));
        return std::nullopt;
    }
    if (!runtime::output_succeeded(*ran)) {
        adapter_remove_tree_quietly(staging);
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_CLONE_FAIL: git exit {}", exit_code_text(ran->exit_code)));
        return std::nullopt;
    }
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
        fs::remove_all(final_dir, ec);
        if (ec) {
            adapter_remove_tree_quietly(staging);
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_CLONE_FAIL: replace {}: {}", final_dir.string(),
                                                         ec.message()));
            return std::nullopt;
        }
    }
    fs::rename(staging, final_dir, ec);
    if (ec) {
        adapter_remove_tree_quietly(staging);
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_CLONE_FAIL: swap into place: {}", ec.message()));
        return std::nullopt;
    }
    return final_dir;
}

int adapter_post_install(const AdapterEnv& env, const runtime::manifest::Manifest& manifest, std::string_view name,
                         const fs::path& dir) {
    return adapter_post_apply(env, manifest, name, true, "", manifest.adapter.version, dir) ? 0 : 1;
}

// A failure that concerns the manifest names the file; the reader's text
// keeps its own line breaks (its caret diagram), so it goes out as a block.
void report_add_failure(const AdapterEnv& env, const fs::path& source, const runtime::registry::RegistryError& error) {
    using Kind = runtime::registry::RegistryError::Kind;
    std::error_code ec;
    const fs::path manifest = fs::is_directory(source, ec) ? source / "manifest.toml" : source;
    if (error.kind == Kind::IoFailure && !fs::exists(manifest, ec)) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_ADD_FAIL: {}: no such file — an adapter is a folder holding its "
                                           "manifest.toml (the format: `vyn docs`, Adapter manifest)",
                                           manifest.string()));
        return;
    }
    if (error.kind == Kind::ManifestInvalid) {
        (void)proto::emit_block(*env.err, fmt::format("ADAPTER_ADD_FAIL: {}: {}", manifest.string(), error.text()));
        return;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_ADD_FAIL: {}", error.text()));
}

// The programs the manifest names, judged in the folder the registration
// will point at, before anything is written. A copy-mode adapter without an
// [update] avenue has nothing that could bring a missing program later, so
// it is refused; one with an avenue gets its programs from its install or
// update, so a missing one is only named. A bare name missing from PATH is
// named either way: the daemon may be started with another PATH. False when
// the add must stop. A manifest that does not read is left to the
// registration, which reports it in full.
bool adapter_programs_check(const AdapterEnv& env, const fs::path& source) {
    namespace reg = runtime::registry;
    const fs::path manifest_path = reg::source_manifest_path(source);
    auto text = reg::read_toml_file(manifest_path);
    if (!text) return true;
    auto manifest = runtime::manifest::manifest_parse(*text);
    if (!manifest) return true;
    std::error_code ec;
    const fs::path dir = fs::absolute(manifest_path, ec).parent_path().lexically_normal();
    if (ec) return true;
    const bool may_arrive = manifest->update.has_value();
    bool refused = false;
    for (const auto& problem : runtime::adapter_program_problems(*manifest, dir, sys::env_var("PATH").value_or(""))) {
        if (problem.kind == runtime::ProgramProblem::Kind::NotOnPath || may_arrive) {
            (void)proto::emit_line(*env.err,
                                   fmt::format("ADAPTER_ADD_WARN:{}: {}{}", manifest->adapter.name, problem.text(),
                                               may_arrive && problem.kind != runtime::ProgramProblem::Kind::NotOnPath
                                                   ? " yet — its endpoints cannot start until its install or "
                                                     "update puts it there"
                                                   : " — its endpoints cannot start while it is missing"));
            continue;
        }
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_ADD_FAIL: {}: {} — nothing was registered (an adapter folder "
                                           "holds the programs its manifest names: build it first; the built "
                                           "shipped adapters are installed in {})",
                                           manifest_path.string(), problem.text(),
                                           (install::shipped_adapters_dir(env.adapters) / "<name>").string()));
        refused = true;
        break;
    }
    return !refused;
}

}  // namespace

int adapter_add(const AdapterEnv& env, const adapter_action::Add& add) {
    namespace reg = runtime::registry;
    const std::string_view transport = add_transport(add);

    const std::optional<std::string>& repo = add.github ? add.github : add.release;
    if (add.github.has_value() != add.release.has_value()) {
        if (auto found = find_github_registration(env.adapters, *repo)) {
            (void)proto::emit_block(
                *env.err,
                fmt::format("ADAPTER_ADD_ALREADY_REGISTERED:{}: already installed at {}.\nUse `vyn adapter update {}` "
                            "to refresh it in place (safe stage-then-swap),\nor `vyn adapter remove {}` then re-add "
                            "to replace it.\n",
                            found->name, (env.adapters / "_github" / repo_slug(*repo)).string(), found->name,
                            found->name));
            return 2;
        }
    }
    const int sources = int(add.path.has_value()) + int(add.github.has_value()) + int(add.release.has_value());
    if (sources != 1) {
        (void)proto::emit_line(*env.err, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release");
        return 2;
    }
    // The slug names a directory that is removed and replaced: refuse one that
    // is not a single plain path segment before touching anything.
    if (repo && !repo_slug_safe(repo_slug(*repo))) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_BAD_REPO: '{}' does not name a repository as <owner>/<repo>", *repo));
        return 2;
    }

    fs::path source;
    if (add.path) {
        source = *add.path;
    } else if (add.github) {
        auto cloned = adapter_clone(env, *add.github);
        if (!cloned) return 1;
        source = *cloned;
    } else {
        auto fetched = env.fetch_release ? env.fetch_release(add, transport)
                                         : fetch_release_adapter(env, release_hooks_of_process(), add, transport);
        if (!fetched) return 1;
        source = *fetched;
    }

    if (!adapter_programs_check(env, source)) return 1;
    auto registered = reg::registry_register(env.adapters, source, env.now_ms, env.core_version, *env.err);
    if (!registered) {
        report_add_failure(env, source, registered.error());
        return 1;
    }
    const auto& [record, manifest] = *registered;
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_ADD:{}:{}:{} (registered)", record.name,
                                                 record.kind == runtime::manifest::AdapterKind::Harness ? "Harness"
                                                                                                         : "Shell",
                                                 record.mode == reg::RecordMode::Copy ? "Copy" : "Pointer"));

    if (env.announce_services) env.announce_services(manifest, record.name);
    reconcile_serving_registry(env);

    if (!manifest.update) {
        (void)proto::emit_line(*env.err, "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)");
        return 0;
    }
    const fs::path dir(record.source_dir);
    const InstallDecision decision = adapter_install_decision(*manifest.update);
    if (const auto* delegate = std::get_if<InstallDecision::Delegate>(&decision.value)) {
        const int code = run_lifecycle_template(env, "INSTALL", delegate->command);
        if (code != 0) return code;
        return adapter_post_install(env, manifest, record.name, dir);
    }
    if (const auto* skipped = std::get_if<InstallDecision::Skipped>(&decision.value)) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_INSTALL_PENDING:{}: {} (payload rides the update engine)",
                                                     record.name, skip_reason_name(skipped->reason)));
        return 0;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_INSTALLED:{} (registered + extracted; [update] avenue "
                                                 "conducts on the update engine, not at add time) [{}]",
                                                 record.name, decision.debug()));
    return adapter_post_install(env, manifest, record.name, dir);
}

void adapter_action::define_add(Command& cmd) {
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

}  // namespace vyn::cli
