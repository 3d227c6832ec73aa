// The self-update commands (`vyn update`, `update fetch`, `update apply`,
// `update adapters`) and the pieces they are built from: the composite's plan
// and exit-code folding, what the staged release says about the core version,
// the release client's refusals, the verdict on a set that is not newer, the
// apply reports and the docs landing line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/handlers/command_helpers.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/update/apply/apply_host.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::cli {

// The product version of this program.
inline constexpr std::string_view RUNNING_CORE_VERSION = proto::product_version;

// ---- the composite ----

// The legs are command_helpers.hpp's UpdateLeg, planned by composite_update_plan.
bool leg_is_core(UpdateLeg leg);
// 0 ranks lowest, then 3, then every other code; the first of the highest rank stays.
int worse_exit_code(int accumulated, int code);

struct StagedCore {
    enum class Kind { Version, NothingStaged, NoSemver, Unreadable } kind = Kind::NothingStaged;
    std::string version;
};
StagedCore staged_core_read(const std::optional<std::string>& metadata_json);
std::optional<std::string> staged_core_note(const StagedCore& staged);
std::string adapter_floor_version(const StagedCore& staged, std::string_view running);
// The signed metadata text of the complete stage in the home's release cache.
std::optional<std::string> staged_release_metadata();

// The product version a release JSON text carries: a set's first, else a
// single release's; empty when it carries none.
struct ReleaseJsonVersion {
    enum class Kind { Version, Empty, Unreadable } kind = Kind::Unreadable;
    std::string version;
};
ReleaseJsonVersion release_json_version(std::string_view metadata_json);

// ---- fetch ----

enum class GhReadiness { Ready, NotInstalled, NotAuthenticated };
std::string gh_install_hint(std::string_view os_name);
std::string gh_cli_required_text(std::string_view os_name);
std::string gh_auth_required_text();

enum class RollbackVerdict { AlreadyStaged, AlreadyApplied, Refuse };
enum class FetchFollowUp { RunApply, PrintNotice, Reject };
struct RollbackDecision {
    RollbackVerdict verdict = RollbackVerdict::Refuse;
    std::uint64_t candidate = 0;
};
RollbackDecision rollback_verdict(const update::ReleaseVerifyError& error, std::optional<std::uint64_t> applied,
                                  std::optional<std::uint64_t> staged);
FetchFollowUp fetch_follow_up(RollbackVerdict verdict, bool apply);

// The built-in release repository, and the one in use: VYN_INSTALL_REPO when
// set, else the built-in. A repository "file://<dir>" is a local release
// source: an asset is the file <dir>/<asset>, or <dir>/<tag>/<asset> for a tag.
std::string default_release_repo();
std::string release_repo();

// One asset of a release, bounded by limits::release_asset_bytes and, through
// the release client, limits::release_asset_fetch_wait. The download lands in
// `scratch` and is removed once read.
std::expected<std::string, std::string> fetch_release_asset(std::string_view repo,
                                                            const std::optional<std::string>& tag,
                                                            std::string_view asset,
                                                            const std::filesystem::path& scratch);

std::string update_staged_line(std::optional<std::uint64_t> version, std::size_t platforms, std::string_view repo);
std::string update_docs_landed_line(const std::filesystem::path& docs_dir,
                                    const std::optional<std::string>& docs_url);

// ---- apply ----

std::string release_label(std::uint64_t counter, std::string_view product_version);
std::pair<std::string, std::string> changelog_link(const std::optional<std::string>& docs_url);
std::string already_current_text(std::uint64_t counter, std::string_view product_version);
std::string applied_text(std::uint64_t counter, std::string_view product_version,
                         const std::optional<std::string>& broker_image, const std::optional<std::string>& docs_url);
std::string installed_offline_text(std::uint64_t counter, std::string_view product_version,
                                   const std::optional<std::string>& docs_url);
std::string restarted_text(std::uint64_t counter, std::string_view product_version, bool already_installed,
                           const std::optional<std::string>& docs_url);

// Prints the report of an outcome that is not Failed and returns its exit code.
int apply_outcome_report(const update::ApplyOutcome& outcome);

// Lands docs.tar.gz of the cache as the home's docs directory, after checking
// it against the staged set once more. Only prints.
void land_docs_bundle(const std::filesystem::path& cache, const std::filesystem::path& home);

// Swaps a fully written docs.new in for the home's docs directory, keeping the
// old docs until the new ones are in place; on failure the old docs stay and
// docs.new is removed. The text says which step failed.
std::expected<void, std::string> promote_landed_docs(const std::filesystem::path& fresh,
                                                     const std::filesystem::path& home);

// ---- the commands ----

int update_fetch_command(const std::optional<std::string>& channel, const std::optional<std::string>& tag,
                         bool apply);
int update_apply_command(bool finish);
// The adapter update run: every release-shipped adapter (names none) or the
// named ones (comma-separated), each adapter's core floor judged against
// `core_version`; its exit code.
int run_adapter_update(const std::optional<std::string>& names, std::string_view core_version,
                       bool allow_unsigned = false);
int update_command(bool core_only, bool restart);

}  // namespace vyn::cli
