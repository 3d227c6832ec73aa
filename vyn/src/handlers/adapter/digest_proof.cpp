// `vyn adapter digest-proof <OPTION>`: the author-time run of an adapter's
// `[digest]` extractor. The target (manifest and install directory) is
// resolved here; running the extractor is the daemon's digest fill, reached
// through one seam while that is not part of this build.
#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

namespace {

int digest_extract_not_built(const AdapterEnv& env) {
    (void)proto::emit_line(*env.err, "NOT_BUILT: `vyn adapter digest-proof` needs the digest extractor, which is not "
                                     "part of this build yet; nothing was run");
    return 1;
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
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_FAIL:{}: {}", proof.option, target.error()));
        return 1;
    }
    if (!target->manifest.digest) {
        (void)proto::emit_line(*env.err, fmt::format("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] "
                                                     "extractor",
                                                     proof.option));
        return 2;
    }
    return digest_extract_not_built(env);
}

}  // namespace vyn::cli
