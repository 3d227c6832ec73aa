// Where a repository's releases are on the code-hosting service, for direct
// HTTPS: the web origin (VYN_RELEASE_DOWNLOAD_HOST) carries the assets, the
// API origin (VYN_RELEASE_API_HOST) the latest release's description. Both
// default to GitHub's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

inline constexpr std::string_view default_release_web_origin = "https://github.com";
inline constexpr std::string_view default_release_api_origin = "https://api.github.com";

// The setting's value without blanks or trailing slashes; the default when unset or blank.
std::string release_web_origin();
std::string release_api_origin();

// <origin>/<repo>/releases/download/<tag>, or <origin>/<repo>/releases/latest/download without a tag.
std::string release_download_base(std::string_view repo, const std::optional<std::string>& tag);

// Whether `repo` names one repository as <owner>/<name>, each part ASCII
// letters, digits, ".", "-" or "_", and neither "." nor "..": anything else
// would change what the address (or a path built from it) names.
bool release_repo_valid(std::string_view repo);

// The download address of one asset: release_download_base, "/" and the
// asset. The tag and the asset are percent-encoded as path segments (names of
// letters, digits and "._-~" stay as they are); an unusable repository, or an
// empty, "." or ".." tag or asset, is refused with its reason.
std::expected<std::string, std::string> release_asset_url(std::string_view repo, const std::optional<std::string>& tag,
                                                          std::string_view asset);
// <api origin>/repos/<repo>/releases/latest: the description naming the latest tag.
std::expected<std::string, std::string> release_latest_url(std::string_view repo);

}  // namespace vyn::cli
