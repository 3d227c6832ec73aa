// Releases of an adapter's repository: the latest tag and one asset, through
// the `gh` client (its own login, so private repositories work and vyn keeps
// no token) or over direct HTTPS from the code-hosting service (public
// repositories). The transport the caller settled holds for the whole
// operation: nothing here falls back from one to the other.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/http/release_urls.hpp"
#include "vyn/cli/http/web_get.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

std::string_view release_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string strip_one_v(std::string_view tag) {
    if (tag.starts_with('v')) tag.remove_prefix(1);
    return std::string(tag);
}

// The latest release's tag from the service's description of it.
std::expected<std::string, std::string> https_latest(std::string_view repo) {
    auto url = release_latest_url(repo);
    if (!url) return std::unexpected(url.error());
    auto client = release_http_client();
    if (!client) return std::unexpected(client.error());
    client->max_body_bytes = proto::limits::release_description_bytes;
    auto text = http_get_text(*client, *url);
    if (!text) return std::unexpected(text.error());
    auto doc = proto::json_read<nlohmann::json>(*text);
    if (!doc) return std::unexpected(doc.error().text());
    const auto tag = doc->is_object() ? doc->find("tag_name") : doc->end();
    if (tag == doc->end() || !tag->is_string()) return std::unexpected(std::string("release JSON had no tag_name"));
    return tag->get<std::string>();
}

std::expected<std::string, std::string> https_asset_bytes(std::string_view repo,
                                                          const std::optional<std::string>& tag,
                                                          std::string_view asset) {
    auto url = release_asset_url(repo, tag, asset);
    if (!url) return std::unexpected(url.error());
    auto client = release_http_client();
    if (!client) return std::unexpected(client.error());
    return web_get_bytes(*client, *url);
}

std::expected<std::string, std::string> gh_latest(std::string_view repo, bool use_gh) {
    if (!use_gh) return https_latest(repo);
    runtime::TemplateVars vars{{"repo", std::string(repo)}};
    auto ran = runtime::run_command_template_plain("gh api repos/{repo}/releases/latest --jq .tag_name", vars,
                                                   release_tag_limit, std::nullopt);
    if (!ran) return std::unexpected(ran.error().text());
    if (!runtime::output_succeeded(*ran))
        return std::unexpected(fmt::format("gh api exit {}", exit_code_text(ran->exit_code)));
    return std::string(release_trim(ran->stdout));
}

std::expected<std::string, std::string> gh_asset_bytes(std::string_view repo, const std::optional<std::string>& tag,
                                                       std::string_view asset, bool use_gh, const fs::path& dir) {
    if (!use_gh) return https_asset_bytes(repo, tag, asset);
    // The asset name comes from a manifest or the command line: it must name
    // a file in `dir`; and the tag is a positional argument of gh, where a
    // leading "-" would read as an option.
    const fs::path file = dir / std::string(asset);
    if (file.parent_path() != dir || asset.empty() || asset == "." || asset == "..")
        return std::unexpected(fmt::format("asset name '{}' is not a plain file name", asset));
    if (tag && (tag->empty() || tag->starts_with('-')))
        return std::unexpected(fmt::format("tag '{}' does not name a release", *tag));
    std::error_code ec;
    sys::create_dirs(dir, 0700, ec);
    if (ec) return std::unexpected(ec.message());
    runtime::TemplateVars vars{{"repo", std::string(repo)}, {"asset", std::string(asset)}, {"dir", dir.string()}};
    std::string_view command = "gh release download --repo {repo} --pattern {asset} --dir {dir} --clobber";
    if (tag) {
        vars["tag"] = *tag;
        command = "gh release download {tag} --repo {repo} --pattern {asset} --dir {dir} --clobber";
    }
    auto ran = runtime::run_command_template_plain(command, vars, release_download_limit, std::nullopt);
    if (!ran) return std::unexpected(ran.error().text());
    if (!runtime::output_succeeded(*ran))
        return std::unexpected(fmt::format("gh release download exit {}", exit_code_text(ran->exit_code)));
    auto bytes = sys::read_file_bounded(file, proto::limits::adapter_archive_bytes);
    fs::remove(file, ec);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

bool gh_signed_in() {
    auto ran = runtime::run_command_template_plain("gh auth status", {}, std::chrono::seconds(10), std::nullopt);
    return ran && runtime::output_succeeded(*ran);
}

bool adapter_has_live_endpoint(std::string_view adapter) {
    auto home = store::home_dir();
    if (!home) return false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store::endpoint_root_dir_in(*home), ec)) {
        auto info = store::info_read(entry.path());
        if (!info || !info->adapter) continue;
        if (runtime::registry::option_names_adapter(*info->adapter, adapter) && store::endpoint_is_online(entry.path()))
            return true;
    }
    return false;
}

std::optional<std::string> broker_apply(std::string_view adapter, const fs::path& staging, const fs::path& dir) {
    auto socket = daemon::broker_socket_name();
    if (!socket) return "connect broker: " + socket.error().text();
    auto client = wire::broker_connect(*socket, wire::now_unix_ms());
    if (!client) return "connect broker: " + client.error().text();
    auto applied = wire::broker_adapter_apply(*client, wire::AdapterApplyReq{std::string(adapter), staging.string(),
                                                                             dir.string()});
    if (!applied) return applied.error().text();
    return std::nullopt;
}

}  // namespace

ReleaseHooks release_hooks_of_process() {
    ReleaseHooks hooks;
    hooks.latest = gh_latest;
    hooks.asset_bytes = gh_asset_bytes;
    hooks.gh_available = gh_signed_in;
    hooks.daemon_alive = [] { return daemon::daemon_probe_alive(); };
    hooks.has_live_endpoint = adapter_has_live_endpoint;
    hooks.daemon_apply = broker_apply;
    return hooks;
}

bool transport_uses_gh(runtime::manifest::Transport transport, const ReleaseHooks& hooks) {
    switch (transport) {
        case runtime::manifest::Transport::Https:
            return false;
        case runtime::manifest::Transport::Gh:
            return true;
        case runtime::manifest::Transport::Auto:
            return hooks.gh_available && hooks.gh_available();
    }
    return false;
}

std::expected<std::string, std::string> latest_release_tag(std::string_view repo, bool use_gh,
                                                           const ReleaseHooks& hooks) {
    if (auto fixed = proto::tunable_text("VYN_TEST_GH_LATEST"); fixed && !fixed->empty())
        return strip_one_v(*fixed);
    auto tag = hooks.latest(repo, use_gh);
    if (!tag) return tag;
    return strip_one_v(*tag);
}

std::optional<fs::path> fetch_release_adapter(const AdapterEnv& env, const ReleaseHooks& hooks,
                                              const adapter_action::Add& add, std::string_view transport) {
    const std::string& repo = *add.release;
    const std::string asset = add.asset.value_or(std::string(default_adapter_asset));
    // Downloaded code is installed only when it checks out against a key the
    // user gives; without one, only on the explicit word for this one install.
    if (!add.signing_key && !add.allow_unsigned) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_RELEASE_REFUSED: {} from {}: no key to check its signature "
                                           "against; nothing was fetched — pass --signing-key <hex> (the "
                                           "publisher's Ed25519 public key), or --allow-unsigned to install this "
                                           "one unchecked",
                                           asset, repo));
        return std::nullopt;
    }
    if (add.signing_key) {
        if (auto key = update::release_key_from_hex(*add.signing_key); !key) {
            (void)proto::emit_line(*env.err,
                                   fmt::format("ADAPTER_RELEASE_REFUSED: --signing-key: {}", key.error().message()));
            return std::nullopt;
        }
    }
    const fs::path area = env.adapters / "_github";
    std::error_code ec;
    sys::create_dirs(area, 0700, ec);
    if (ec) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_FAIL: create {}: {}", area.string(), ec.message()));
        return std::nullopt;
    }
    const auto chosen = runtime::manifest::transport_from_word(transport);
    const bool use_gh = transport_uses_gh(chosen ? *chosen : runtime::manifest::Transport::Auto, hooks);
    (void)proto::emit_line(*env.err, fmt::format("Fetching adapter release asset {} from {} via {}…", asset, repo,
                                                 use_gh ? "Gh" : "Https"));
    auto bytes = hooks.asset_bytes(repo, add.tag, asset, use_gh, area);
    if (!bytes) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_FAIL: fetch {}: {}", asset, bytes.error()));
        return std::nullopt;
    }
    if (add.signing_key) {
        auto verified = verify_release_signature(hooks, repo, add.tag, asset, *bytes, *add.signing_key, use_gh, area);
        if (!verified) {
            (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_REJECTED: {} from {}: signature "
                                                         "verification failed: {}; nothing was installed",
                                                         asset, repo, verified.error()));
            return std::nullopt;
        }
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_VERIFIED: {}: signature OK", asset));
    } else {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_UNSIGNED: {} from {}: installed unchecked "
                                                     "(--allow-unsigned)",
                                                     asset, repo));
    }
    const std::string slug = repo_slug(repo);
    const fs::path archive = area / (slug + ".add.vyn");
    if (auto written = sys::write_file(archive, *bytes, 0600); !written) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_FAIL: write archive: {}", written.error().message()));
        return std::nullopt;
    }
    const fs::path dest = area / slug;
    sys::create_dirs(dest, 0700, ec);
    if (ec) {
        fs::remove(archive, ec);
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_FAIL: create {}: {}", dest.string(), ec.message()));
        return std::nullopt;
    }
    auto applied = apply_via_crc_stage(archive, dest);
    fs::remove(archive, ec);
    if (!applied) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_RELEASE_FAIL: extract: {}", applied.error()));
        return std::nullopt;
    }
    return dest;
}

std::expected<void, std::string> verify_release_signature(const ReleaseHooks& hooks, std::string_view repo,
                                                          const std::optional<std::string>& tag,
                                                          std::string_view asset, std::string_view bytes,
                                                          std::string_view signing_key, bool use_gh,
                                                          const fs::path& download_dir) {
    auto key = update::release_key_from_hex(signing_key);
    if (!key) return std::unexpected(key.error().message());
    auto sig = hooks.asset_bytes(repo, tag, fmt::format("{}.sig", asset), use_gh, download_dir);
    if (!sig) return std::unexpected(sig.error());
    if (sig->size() > proto::limits::adapter_signature_bytes)
        return std::unexpected(
            fmt::format("signature file is larger than {} bytes", proto::limits::adapter_signature_bytes));
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto ok = update::release_verify_detached(message, release_trim(*sig), *key);
    if (!ok) return std::unexpected(ok.error().message());
    return {};
}

bool version_newer(std::string_view latest, std::string_view installed) {
    return !runtime::manifest::version_at_least(installed, latest);
}

}  // namespace vyn::cli
