// `vyn update fetch [--channel] [--tag] [--apply]`: brings the newest signed
// update set of the node's channel from the release repository without any
// peer, verifies the set and every executable it names, and stages it in the
// release cache. Nothing downloaded is staged before it is verified, and
// nothing in the cache changes before the docs step.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/program_path.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/update/compat/update_compat.hpp"
#include "vyn/update/relcache/relcache.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view local_release_scheme = "file://";

// One path segment: no separator, not "." or "..", not empty.
bool fetch_name_is_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<std::string, std::string> fetch_read_bounded(const fs::path& path) {
    auto bytes = sys::read_file_bounded(path, proto::limits::release_asset_bytes);
    if (!bytes) {
        if (bytes.error() == std::errc::file_too_large)
            return std::unexpected(
                fmt::format("asset larger than {} bytes", proto::limits::release_asset_bytes));
        return std::unexpected(bytes.error().message());
    }
    return std::move(*bytes);
}

GhReadiness gh_readiness() {
    if (!program_on_path("gh")) return GhReadiness::NotInstalled;
    auto ran = runtime::run_command_template_plain("gh auth status", {}, proto::limits::release_client_check_wait,
                                                   std::nullopt);
    if (!ran || !runtime::output_succeeded(*ran)) return GhReadiness::NotAuthenticated;
    return GhReadiness::Ready;
}

// Removes the scratch directory on every way out.
struct FetchScratch {
    fs::path dir;
    ~FetchScratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::uint64_t fetch_now_ms() { return update::apply_now_ms(); }

std::string fetch_this_os() { return "linux"; }

}  // namespace

std::expected<std::string, std::string> fetch_release_asset(std::string_view repo, const std::optional<std::string>& tag,
                                                            std::string_view asset, const fs::path& scratch) {
    if (!fetch_name_is_segment(asset)) return std::unexpected(fmt::format("asset name {:?} is not a file name", asset));
    if (repo.starts_with(local_release_scheme)) {
        fs::path source(std::string(repo.substr(local_release_scheme.size())));
        if (tag) {
            if (!fetch_name_is_segment(*tag)) return std::unexpected(fmt::format("tag {:?} is not a file name", *tag));
            source /= *tag;
        }
        return fetch_read_bounded(source / std::string(asset));
    }
    if (auto made = store::create_private_dirs(scratch); !made) return std::unexpected(made.error().text());
    runtime::TemplateVars vars{{"repo", std::string(repo)}, {"asset", std::string(asset)}, {"dir", scratch.string()}};
    std::string command = "gh release download --repo {repo} --pattern {asset} --dir {dir} --clobber";
    if (tag) {
        vars["tag"] = *tag;
        command = "gh release download {tag} --repo {repo} --pattern {asset} --dir {dir} --clobber";
    }
    auto ran = runtime::run_command_template_plain(command, vars, proto::limits::release_asset_fetch_wait,
                                                   std::nullopt);
    if (!ran) return std::unexpected(ran.error().text());
    if (!runtime::output_succeeded(*ran))
        return std::unexpected(fmt::format("gh release download exit {}",
                                           ran->exit_code ? std::to_string(*ran->exit_code) : std::string("signal")));
    const auto landed = scratch / std::string(asset);
    auto bytes = fetch_read_bounded(landed);
    std::error_code ec;
    fs::remove(landed, ec);
    return bytes;
}

int update_fetch_command(const std::optional<std::string>& channel, const std::optional<std::string>& tag,
                         bool apply) {
    const std::string repo = release_repo();
    if (!repo.starts_with(local_release_scheme)) {
        switch (gh_readiness()) {
        case GhReadiness::NotInstalled: print_stderr(gh_cli_required_text(fetch_this_os()) + "\n"); return 1;
        case GhReadiness::NotAuthenticated: print_stderr(gh_auth_required_text() + "\n"); return 1;
        case GhReadiness::Ready: break;
        }
    }
    auto home = store::home_dir();
    if (!home) {
        print_stderr(fmt::format("UPDATE_FETCH_FAIL: {}\n", home.error().text()));
        return 1;
    }
    const auto cache = store::releases_dir_in(*home);
    const auto keys = store::identity_dir_in(*home) / "release-keys.json";
    const auto now = fetch_now_ms();

    auto trust = update::release_keys_load_or_pinned(keys, 0, now);
    const auto staged_channel = update::relcache_staged_summary(cache);
    trust.current_version =
        staged_channel && *staged_channel == trust.channel ? update::relcache_staged_version(cache).value_or(0) : 0;
    if (channel) trust.channel = *channel;
    if (trust.keys.empty()) {
        print_stderr("UPDATE_FETCH_FAIL: no trusted release keys\n");
        return 1;
    }

    print_stderr(fmt::format("Fetching update set from {}…\n", repo));
    FetchScratch scratch{fs::temp_directory_path() / fmt::format("vyn-update-fetch-{}", ::getpid())};
    auto set_bytes = fetch_release_asset(repo, tag, "update-set.json", scratch.dir);
    if (!set_bytes) {
        print_stderr(fmt::format("UPDATE_FETCH_FAIL: update-set.json from {}: {}\n(no platform-safe update set at "
                                 "this release — it may predate v0.3.2; use the installer for cross-version "
                                 "updates)\n",
                                 repo, set_bytes.error()));
        return 1;
    }
    auto set = update::signed_update_set_read(*set_bytes);
    if (!set) {
        print_stderr(fmt::format("UPDATE_FETCH_FAIL: bad update-set.json: {}\n", set.error()));
        return 1;
    }
    auto verified = update::release_verify_update_set(*set, trust);
    if (!verified) {
        const auto decision = rollback_verdict(verified.error(), update::relcache_applied_version(cache),
                                               update::relcache_staged_version(cache));
        switch (fetch_follow_up(decision.verdict, apply)) {
        case FetchFollowUp::RunApply: return update_apply_command(false);
        case FetchFollowUp::PrintNotice:
            if (decision.verdict == RollbackVerdict::AlreadyStaged)
                print_stdout(fmt::format("Update (counter {}) is already downloaded. Run `vyn update apply` to "
                                         "install it.\n",
                                         decision.candidate));
            else
                print_stdout(fmt::format("Already up to date (counter {}).\n", decision.candidate));
            return 0;
        case FetchFollowUp::Reject:
            print_stderr(fmt::format("UPDATE_FETCH_REJECTED: {}\n", verified.error().message()));
            return 1;
        }
    }

    std::map<std::string, std::string> fetched;
    for (const auto& [platform, entry] : verified->artifacts) {
        if (!entry.asset_name) {
            print_stderr(fmt::format("UPDATE_FETCH_FAIL: set artifact for {} has no asset_name\n", platform));
            return 1;
        }
        print_stderr(fmt::format("  fetching {} ({})…\n", *entry.asset_name, platform));
        auto bytes = fetch_release_asset(repo, tag, *entry.asset_name, scratch.dir);
        if (!bytes) {
            print_stderr(fmt::format("UPDATE_FETCH_FAIL: {} from {}: {}\n", *entry.asset_name, repo, bytes.error()));
            return 1;
        }
        if (auto digest = update::release_verify_artifact_digest(
                *verified, platform,
                std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
            !digest) {
            print_stderr(fmt::format("UPDATE_FETCH_REJECTED: {}\n", digest.error().message()));
            return 1;
        }
        fetched.emplace(platform, std::move(*bytes));
    }

    if (verified->docs) {
        const auto& docs_asset = verified->docs->asset_name;
        print_stderr(fmt::format("  fetching {} (docs bundle)…\n", docs_asset));
        auto bundle = fetch_release_asset(repo, tag, docs_asset, scratch.dir);
        if (!bundle) {
            print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: {} from {}: {} — docs retry next fetch\n", docs_asset, repo,
                                     bundle.error()));
        } else if (auto ok = update::release_verify_docs_digest(
                       *verified,
                       std::span(reinterpret_cast<const std::uint8_t*>(bundle->data()), bundle->size()));
                   !ok) {
            print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: {} — docs retry next fetch\n", ok.error().message()));
        } else if (auto stored = update::relcache_store_docs(cache, *bundle); !stored) {
            print_stderr(
                fmt::format("UPDATE_DOCS_SKIPPED: stage: {} — docs retry next fetch\n", stored.error().text()));
        }
    }
    {
        std::error_code ec;
        fs::remove_all(scratch.dir, ec);
    }

    const std::string platform(proto::platform_triple());
    auto own = fetched.find(platform);
    if (own == fetched.end()) {
        print_stderr(fmt::format("UPDATE_FETCH_REJECTED:NoArtifactForPlatform({})\n", platform));
        return 1;
    }
    if (auto check = update::update_check_staged(
            update::compat_stamps_current(), *set, platform,
            std::span(reinterpret_cast<const std::uint8_t*>(own->second.data()), own->second.size()), trust);
        !check) {
        print_stderr(fmt::format("UPDATE_FETCH_REJECTED: {}\n", check.error().message()));
        return 1;
    }
    if (auto stored = update::relcache_store_staged(cache, *set, fetched); !stored) {
        print_stderr(fmt::format("UPDATE_FETCH_FAIL: stage: {}\n", stored.error().text()));
        return 1;
    }
    print_stdout(update_staged_line(update::relcache_staged_version(cache), verified->artifacts.size(), repo) + "\n");
    if (apply) return update_apply_command(false);
    return 0;
}

void update_action::define_fetch(Command& cmd) {
    cmd.arg(option(&Fetch::channel)
                .help("Accept a release on this channel instead of the node's pin (e.g. "
                      "`beta`). Default: the node's pinned channel"))
        .arg(option(&Fetch::tag).help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"))
        .arg(flag(&Fetch::apply)
                 .help("Fetch then install in one step — apply the staged update even if the latest "
                       "was already downloaded. The one-shot \"get me to the latest\""))
        .about(
            "Fetch the latest signed release from the GitHub origin and stage it (then `vyn update "
            "apply`). Bootstraps a node with no peer to pull from");
}

int update_action::handle_fetch(const Fetch& fetch, const Invocation&) {
    return update_fetch_command(fetch.channel, fetch.tag, fetch.apply);
}

}  // namespace vyn::cli
