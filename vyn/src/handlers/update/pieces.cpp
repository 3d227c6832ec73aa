// The pure pieces of the self-update commands: plans, verdicts and texts.
#include <fmt/format.h>

#include "vyn/cli/handlers/update/update_pieces.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/home.hpp"
#include "vyn/update/relcache/relcache.hpp"
#include "vyn/update/release/release_records.hpp"

namespace vyn::cli {

bool leg_is_core(UpdateLeg leg) { return leg == UpdateLeg::FetchApply || leg == UpdateLeg::FetchOnly; }

namespace {
int update_exit_severity(int code) { return code == 0 ? 0 : code == 3 ? 1 : 2; }
}  // namespace

int worse_exit_code(int accumulated, int code) {
    return update_exit_severity(accumulated) < update_exit_severity(code) ? code : accumulated;
}

ReleaseJsonVersion release_json_version(std::string_view metadata_json) {
    std::string product;
    if (auto set = update::update_set_metadata_read(metadata_json))
        product = set->product_version;
    else if (auto single = update::release_metadata_read(metadata_json))
        product = single->product_version;
    else
        return {ReleaseJsonVersion::Kind::Unreadable, {}};
    if (product.empty()) return {ReleaseJsonVersion::Kind::Empty, {}};
    return {ReleaseJsonVersion::Kind::Version, product};
}

StagedCore staged_core_read(const std::optional<std::string>& metadata_json) {
    if (!metadata_json) return {StagedCore::Kind::NothingStaged, {}};
    auto read = release_json_version(*metadata_json);
    switch (read.kind) {
    case ReleaseJsonVersion::Kind::Unreadable: return {StagedCore::Kind::Unreadable, {}};
    case ReleaseJsonVersion::Kind::Empty: return {StagedCore::Kind::NoSemver, {}};
    case ReleaseJsonVersion::Kind::Version: break;
    }
    return {StagedCore::Kind::Version, read.version};
}

std::optional<std::string> staged_core_note(const StagedCore& staged) {
    switch (staged.kind) {
    case StagedCore::Kind::Version: return std::nullopt;
    case StagedCore::Kind::NothingStaged:
        return "STAGED_CORE: nothing is staged — adapter floors are judged against the running core";
    case StagedCore::Kind::NoSemver:
        return "STAGED_CORE: the staged release carries no semver (releases before that field was added parse "
               "as empty) — adapter floors are judged against the running core";
    case StagedCore::Kind::Unreadable:
        return "STAGED_CORE_UNREADABLE: a release is staged but its metadata did not parse — adapter floors are "
               "judged against the running core. The update legs reject a malformed stage as a fault, so "
               "reaching this line means either a leg did not, or the stage changed after it ran; inspect the "
               "stage";
    }
    return std::nullopt;
}

std::string adapter_floor_version(const StagedCore& staged, std::string_view running) {
    return staged.kind == StagedCore::Kind::Version ? staged.version : std::string(running);
}

std::optional<std::string> staged_release_metadata() {
    auto home = store::home_dir();
    if (!home) return std::nullopt;
    auto staged = update::relcache_load_staged(store::releases_dir_in(*home));
    if (!staged) return std::nullopt;
    return staged->metadata_json;
}

std::string gh_install_hint(std::string_view os_name) {
    if (os_name == "windows") return "winget install --id GitHub.cli";
    if (os_name == "macos") return "brew install gh";
    return "sudo apt install gh   (or your distro's package manager)";
}

std::string gh_cli_required_text(std::string_view os_name) {
    return fmt::format("UPDATE_FETCH_REJECTED:GhCliRequired — the release channel is private and vyn fetches "
                       "releases through the GitHub CLI (gh). Install it:\n  {}\nthen authenticate:  gh auth login",
                       gh_install_hint(os_name));
}

std::string gh_auth_required_text() {
    return "UPDATE_FETCH_REJECTED:GhAuthRequired — the gh CLI is installed but not authenticated. Run `gh auth "
           "login` with an account that can read the release channel.";
}

RollbackDecision rollback_verdict(const update::ReleaseVerifyError& error, std::optional<std::uint64_t> applied,
                                  std::optional<std::uint64_t> staged) {
    if (error.kind != update::ReleaseVerifyError::Kind::Rollback) return {RollbackVerdict::Refuse, 0};
    const std::uint64_t c = error.candidate;
    if (staged == c && (!applied || *applied < c)) return {RollbackVerdict::AlreadyStaged, c};
    if (applied && *applied >= c) return {RollbackVerdict::AlreadyApplied, c};
    return {RollbackVerdict::Refuse, c};
}

FetchFollowUp fetch_follow_up(RollbackVerdict verdict, bool apply) {
    switch (verdict) {
    case RollbackVerdict::AlreadyStaged: return apply ? FetchFollowUp::RunApply : FetchFollowUp::PrintNotice;
    case RollbackVerdict::AlreadyApplied: return FetchFollowUp::PrintNotice;
    case RollbackVerdict::Refuse: break;
    }
    return FetchFollowUp::Reject;
}

std::string default_release_repo() { return "vyn-core/vyn"; }

std::string release_repo() {
    auto set = proto::tunable_text("VYN_INSTALL_REPO");
    return set ? *set : default_release_repo();
}

std::string update_staged_line(std::optional<std::uint64_t> version, std::size_t platforms, std::string_view repo) {
    return fmt::format("UPDATE_STAGED:{} (set, {} platforms, from {}) — run `vyn update apply` to apply",
                       version ? std::to_string(*version) : std::string("?"), platforms, repo);
}

std::string update_docs_landed_line(const std::filesystem::path& docs_dir,
                                    const std::optional<std::string>& docs_url) {
    if (docs_url) return fmt::format("UPDATE_DOCS_LANDED: {}index.html", *docs_url);
    return fmt::format("UPDATE_DOCS_LANDED: {}", docs_dir.string());
}

std::string release_label(std::uint64_t counter, std::string_view product_version) {
    if (!product_version.empty()) return fmt::format("v{}", product_version);
    return fmt::format("release {}", counter);
}

std::pair<std::string, std::string> changelog_link(const std::optional<std::string>& docs_url) {
    if (docs_url) return {*docs_url, "changelog.html"};
    return {fmt::format("https://github.com/{}/releases", release_repo()), ""};
}

std::string already_current_text(std::uint64_t counter, std::string_view product_version) {
    if (!product_version.empty()) return fmt::format("vyn-core is already up to date (v{}).", product_version);
    return fmt::format("vyn-core is already up to date (release {}).", counter);
}


std::string installed_offline_text(std::uint64_t counter, std::string_view product_version,
                                   const std::optional<std::string>& docs_url) {
    auto [base, page] = changelog_link(docs_url);
    return fmt::format("Installed vyn-core {} on disk. The daemon is offline, so nothing is running the new version "
                       "yet — run `vyn update apply --finish` to bring it up on the new version now (any hosted "
                       "sessions come back automatically), or `vyn node start`.\nChangelog: {}{}",
                       release_label(counter, product_version), base, page);
}

std::string restarted_text(std::uint64_t counter, std::string_view product_version, bool already_installed,
                           const std::optional<std::string>& docs_url) {
    const auto label = release_label(counter, product_version);
    const auto head = already_installed
                          ? fmt::format("vyn-core {} was already installed; restarted the daemon onto it", label)
                          : fmt::format("Updated vyn-core to {} and restarted the daemon", label);
    auto [base, page] = changelog_link(docs_url);
    return fmt::format("{} — the new version is fully live.\nChangelog: {}{}", head, base, page);
}

}  // namespace vyn::cli
