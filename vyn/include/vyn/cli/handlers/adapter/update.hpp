// `vyn adapter update [NAMES]` (and `vyn update adapters`): brings adapters
// installed from a repository's releases up to date. For each, the latest
// release is compared with the installed version; a newer one is downloaded,
// checked against the manifest's signing key, refused when it needs a newer
// core or names template keys this core cannot fill, swapped into the
// adapter's directory (by this process, or by the daemon while the adapter is
// in use), registered again, and followed by the adapter's own post step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/cli/handlers/adapter/adapter.hpp"

namespace vyn::cli {

inline constexpr std::chrono::seconds release_tag_limit{60};
inline constexpr std::chrono::seconds release_download_limit{300};
inline constexpr std::chrono::seconds release_unpack_limit{300};

// Where a release comes from and how the swap is made: the real ones by
// default, fakes in tests.
struct ReleaseHooks {
    // The latest version of the repository (one leading "v" removed), or why not.
    std::function<std::expected<std::string, std::string>(std::string_view repo, bool use_gh)> latest;
    // The bytes of one asset of a tag (none: the latest release), or why not.
    std::function<std::expected<std::string, std::string>(std::string_view repo, const std::optional<std::string>& tag,
                                                          std::string_view asset, bool use_gh,
                                                          const std::filesystem::path& download_dir)>
        asset_bytes;
    // Whether "gh auth status" succeeds within 10 seconds.
    std::function<bool()> gh_available;
    std::function<bool()> daemon_alive;
    std::function<bool(std::string_view adapter)> has_live_endpoint;
    // Hands a staged tree to the daemon's adapter apply; the error text, if any.
    std::function<std::optional<std::string>(std::string_view adapter, const std::filesystem::path& staging,
                                             const std::filesystem::path& dir)>
        daemon_apply;
};

ReleaseHooks release_hooks_of_process();

// "https" never, "gh" always, "auto" when gh is signed in.
bool transport_uses_gh(runtime::manifest::Transport transport, const ReleaseHooks& hooks);

// The latest release: VYN_TEST_GH_LATEST when set and not empty, else asked.
std::expected<std::string, std::string> latest_release_tag(std::string_view repo, bool use_gh,
                                                           const ReleaseHooks& hooks);

// Dotted versions part by part (a missing or unreadable part is 0): strictly greater.
bool version_newer(std::string_view latest, std::string_view installed);

// `dir` with its extension set to `word`: owner-repo -> owner-repo.crc-stage.
std::filesystem::path sibling_stage_dir(const std::filesystem::path& dir, std::string_view word);

// Unpacks the archive beside `dest` and swaps it in crash-consistently.
std::expected<void, std::string> apply_via_crc_stage(const std::filesystem::path& archive,
                                                     const std::filesystem::path& dest);

// Whether the release may replace the registered copy: none, or the refusal text.
std::optional<std::string> check_core_floor(const std::filesystem::path& peek_dir,
                                            const std::filesystem::path& archive, std::string_view core_version,
                                            std::string_view adapter);

// Checks `bytes` (the asset `asset` of the tag, none: the latest release)
// against the hex Ed25519 signature in the release's "<asset>.sig", over the
// same transport; the verifier's text when it does not hold.
std::expected<void, std::string> verify_release_signature(const ReleaseHooks& hooks, std::string_view repo,
                                                          const std::optional<std::string>& tag,
                                                          std::string_view asset, std::string_view bytes,
                                                          std::string_view signing_key, bool use_gh,
                                                          const std::filesystem::path& download_dir);

// `vyn adapter add --release`: the release asset, checked against the
// `--signing-key` the user gave (or taken unchecked on `--allow-unsigned`,
// and refused before anything is fetched without either), unpacked into
// `<adapters>/_github/<slug>`; none after printing why. No version is
// compared here: the add registers what it gets.
std::optional<std::filesystem::path> fetch_release_adapter(const AdapterEnv& env, const ReleaseHooks& hooks,
                                                           const adapter_action::Add& add, std::string_view transport);

// The names of `--name a,b`: none for no text, or "empty adapter name in '<text>'".
std::expected<std::optional<std::vector<std::string>>, std::string> parse_adapter_names(
    const std::optional<std::string>& text);

struct AdapterUpdateOutcome {
    struct Updated {
        std::string previous, version;
    };
    struct UpToDate {
        std::string version;
    };
    struct Skipped {};
    struct Refused {
        std::string reason;
    };
    struct Failed {};
    std::variant<Updated, UpToDate, Skipped, Refused, Failed> value;
};

std::string adapter_update_summary_line(std::string_view name, const AdapterUpdateOutcome& outcome);
int adapter_update_exit_code(const std::vector<AdapterUpdateOutcome>& outcomes);

// The whole run; exit 0, 1 (a failure), 2 (bad names) or 3 (a refusal).
int adapter_update_command(const AdapterEnv& env, const ReleaseHooks& hooks, const std::optional<std::string>& names,
                           std::string_view core_version);

}  // namespace vyn::cli
