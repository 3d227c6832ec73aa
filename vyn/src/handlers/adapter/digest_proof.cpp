// `vyn adapter digest-proof <OPTION>`: the author-time run of an adapter's
// `[digest]` extractor, exactly as the daemon's digest fill runs it, with every
// output line checked against the record contract. It only reads: no digest
// file, no endpoint state. The extractor's output is shown with its control
// characters replaced, since it is whatever the program chose to print.
#include <fmt/format.h>

#include <system_error>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/cli/handlers/endpoint/digest_views.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/live/digest/digest_builder.hpp"
#include "vyn/live/live/history_fetch.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/term/digest_projection.hpp"

namespace vyn::cli {

namespace {

// The output split at line feeds with trailing white space removed; blank
// lines stay, so the projection numbers lines as the output has them.
std::vector<std::string> proof_output_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        const auto trimmed = proto::trim_unicode_white_space(line);
        if (trimmed.empty()) {
            out.emplace_back();
            continue;
        }
        out.emplace_back(line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size()));
    }
    return out;
}

std::string proof_shown(std::string_view text) {
    return daemon::lifecycle::listing_safe_text(text);
}

}  // namespace

std::expected<ProofTarget, std::string> resolve_proof_target(const std::filesystem::path& adapters,
                                                             std::string_view option,
                                                             const std::optional<std::string>& dir,
                                                             const std::optional<std::string>& manifest_path) {
    namespace fs = std::filesystem;
    if (!dir && !manifest_path) {
        auto loaded = runtime::registry::registry_load_option(adapters, option);
        if (!loaded) return std::unexpected(loaded.error().text());
        return ProofTarget{fs::path(loaded->first.source_dir), std::move(loaded->second)};
    }
    const fs::path path = manifest_path ? fs::path(*manifest_path) : fs::path(*dir) / "manifest.toml";
    fs::path install = dir ? fs::path(*dir) : path.parent_path();
    if (install.empty()) install = ".";
    auto text = runtime::registry::read_toml_file(path);
    if (!text) return std::unexpected(fmt::format("read manifest {}: {}", path.string(), text.error().text()));
    auto parsed = runtime::manifest::manifest_parse(*text);
    if (!parsed) return std::unexpected(fmt::format("parse manifest {}: {}", path.string(), parsed.error().text()));
    return ProofTarget{std::move(install), std::move(*parsed)};
}

int digest_proof_command(const AdapterEnv& env, const adapter_action::DigestProof& proof) {
    auto target = resolve_proof_target(env.adapters, proof.option, proof.dir, proof.manifest);
    if (!target) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_FAIL:{}: {}", proof.option, proof_shown(target.error())));
        return 1;
    }
    if (!target->manifest.digest) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] "
                                                     "extractor",
                                                     proof.option));
        return 2;
    }
    runtime::TemplateVars vars;
    auto section = *target->manifest.digest;
    if (proof.sample) {
        // The sample is a path, not a template: it goes in as the value of a
        // placeholder, so braces in a file name are read as they stand.
        section.source = "{source}";
        section.strategy = runtime::manifest::DigestStrategy::LocateNormalize;
        vars["source"] = *proof.sample;
    }
    vars["id"] = proof.option;
    vars["session_id"] = proof.session.value_or(std::string(PROOF_SESSION_ID));
    std::error_code cwd_error;
    const auto cwd = std::filesystem::current_path(cwd_error);
    if (!cwd_error) vars["cwd"] = cwd.string();
    runtime::manifest_inject_env(vars, target->manifest, {});

    auto output = live::digest_fill_output(section, target->manifest.history, vars, PROOF_RUN_LIMIT,
                                           target->install_dir);
    if (!output) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_EXTRACT_FAIL:{}: {}", proof.option,
                                                     proof_shown(output.error().text())));
        if (!proof.sample)
            (void)proto::emit_line(*env.err, "  tip: pass --sample <log> to run against a real session log");
        (void)proto::emit_line(*env.err, "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin "
                                         "the session id); other keys are runtime-only and won't resolve here");
        return 1;
    }

    const auto lines = proof_output_lines(*output);
    const auto projection =
        term::transcript_projection(lines, live::digest::resolve_digest_config(section, live::digest::DigestOverride{}));

    std::string report = fmt::format("=== digest-proof: {} ===\n", proof.option);
    report += fmt::format("parsed {} record(s), dropped {}\n", projection.parsed, projection.dropped.size());
    report += "\n--- parsed records ---\n";
    for (const auto& line : lines)
        if (!proto::trim_unicode_white_space(line).empty() && term::project_transcript_text(line))
            report += fmt::format("  {}\n", proof_shown(line));
    report += "\n--- rendered digest ---\n";
    const auto rendered = render_digest_text(projection.digest.turns);
    report += proto::trim_unicode_white_space(rendered).empty() ? std::string("  (empty)\n") : rendered;
    if (!projection.dropped.empty()) {
        report += "\n--- dropped lines ---\n";
        for (const auto& dropped : projection.dropped)
            report += fmt::format("  line {}: {} \u2014 {}\n", dropped.line, proof_shown(dropped.text),
                                  proof_shown(dropped.reason));
    }
    (void)env.out->write_all(report);

    if (!projection.dropped.empty()) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_DROPS:{}: {} line(s) did not match the contract",
                                                     proof.option, projection.dropped.size()));
        return 1;
    }
    if (projection.parsed == 0) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_EMPTY:{}: extractor produced no contract records "
                                                     "(a silent-empty digest)",
                                                     proof.option));
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_OK:{}", proof.option));
    return 0;
}

void adapter_action::define_digest_proof(Command& cmd) {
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
        .arg(option(&DigestProof::manifest).help(adapter_manifest_help))
        .about(
            "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared "
            "extractor over `--sample <log>` (or the declared source) and prints the parsed contract "
            "records, the rendered digest, and **every dropped line with its reason** — the "
            "author-time "
            "answer to \"`vyn endpoint digest` returns nothing\" (no silent empty). Exit 1 if any "
            "line "
            "drops or nothing parses");
}

}  // namespace vyn::cli
