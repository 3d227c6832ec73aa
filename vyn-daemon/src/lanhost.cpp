#include "vyn/daemon/lanhost.hpp"

#include "vyn/proto/platform.hpp"
#include "vyn/update/relcache/relcache.hpp"
#include "vyn/update/relcache/relcache_ops.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon {

namespace {

serve_outcome::LanUp lan_up_of(const web::LanUpRecord& record) {
    return serve_outcome::LanUp{record.url, record.shas, record.port, record.already_up, record.binder};
}

}  // namespace

web::LanReleaseSource lan_release_source() {
    web::LanReleaseSource source;
    source.platform_triple = std::string(proto::platform_triple());
    source.load_staged = [](const std::filesystem::path& releases) {
        web::LanStaged out;
        auto staged = update::relcache_load_staged(releases);
        if (!staged) return out;
        out.kind = staged->kind == update::StagedRelease::Kind::Set ? web::LanStaged::Kind::Set
                                                                    : web::LanStaged::Kind::Single;
        out.metadata_json = staged->metadata_json;
        out.signature_hex = staged->signature_hex;
        return out;
    };
    source.verify_set = [](const web::LanStaged& staged) -> std::expected<web::LanSignedSet, std::string> {
        // The set is the one running already: no version floor, but its
        // signature, channel and expiry must hold today.
        const auto trust = update::release_keys_load(0, wire::now_unix_ms());
        auto metadata = update::release_verify_update_set(
            update::SignedUpdateSet{staged.metadata_json, staged.signature_hex}, trust);
        if (!metadata) return std::unexpected(metadata.error().message());
        web::LanSignedSet set;
        set.version = metadata->version;
        for (const auto& [triple, artifact] : metadata->artifacts)
            set.artifacts[triple] = artifact.artifact_sha256;
        return set;
    };
    source.applied_version = [](const std::filesystem::path& releases) -> std::optional<std::uint64_t> {
        const auto state = update::relcache_applied_state(releases);
        if (!state) return std::nullopt;
        const auto* done = std::get_if<update::AppliedDone>(&*state);
        return done ? std::optional(done->version) : std::nullopt;
    };
    source.artifact_path = [](const std::filesystem::path& releases, std::string_view triple) {
        return update::relcache_artifact_path(releases, triple);
    };
    return source;
}

std::expected<serve_outcome::LanUp, std::string> lan_bootstrap_start(const std::filesystem::path& home,
                                                                     std::uint16_t port) {
    auto up = web::lan_bootstrap_start(home, port, lan_release_source());
    if (!up) return std::unexpected(up.error());
    return lan_up_of(*up);
}

std::expected<bool, std::string> lan_bootstrap_stop() {
    return web::lan_bootstrap_stop();
}

std::optional<serve_outcome::LanUp> lan_bootstrap_status() {
    auto up = web::lan_bootstrap_status();
    if (!up) return std::nullopt;
    return lan_up_of(*up);
}

ServeLanOps lan_serve_ops() {
    return ServeLanOps{lan_bootstrap_start, lan_bootstrap_stop, lan_bootstrap_status};
}

void lan_remember_executable() {
    web::lan_remember_executable();
}

}  // namespace vyn::daemon
