/*
 * Builds the web and API addresses under which a repository's releases are found. The two origins
 * come from tunables with built-in fallbacks and are read anew on each call. The functions that
 * return an expected value check the repository, tag and asset first and then join the pieces with
 * single slashes. Tag and asset text is percent-encoded, while the repository goes in as written.
 */
#include "vyn/cli/http/release_urls.hpp"

#include <fmt/format.h>

#include "vyn/proto/tunables.hpp"

namespace vyn::cli {

namespace {

// Trims blanks at both ends and slashes at the tail, since callers add their own slash after the
// origin: " host/ " becomes "host". An unset value, or one made up of blanks and slashes, yields
// the fallback.
std::string release_origin_of(std::optional<std::string> set, std::string_view fallback) {
    std::string_view text = set ? std::string_view(*set) : std::string_view();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '/')) text.remove_suffix(1);
    if (text.empty()) return std::string(fallback);
    return std::string(text);
}

bool release_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool release_repo_part_valid(std::string_view part) {
    // Dots are allowed name characters, so these two path steps would pass the loop below and have
    // to be refused here.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
        if (!release_name_char(c)) return false;
    return true;
}

// RFC 3986's unreserved characters stay; every other byte is %XX.
std::string release_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so each one formats as exactly
    // two hex digits. "v1+b" becomes "v1%2Bb".
    for (unsigned char c : text) {
        if (release_name_char(static_cast<char>(c)) || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Returns the refusal text, or nothing when the text is acceptable. Percent-encoding leaves dots
// alone, so "." and ".." would survive it as path steps; other odd characters need no refusal
// because they are encoded.
std::optional<std::string> release_segment_refusal(std::string_view what, std::string_view text) {
    if (text.empty() || text == "." || text == "..")
        return fmt::format("{} '{}' does not name one release file", what, text);
    return std::nullopt;
}

}  // namespace

std::string release_web_origin() {
    return release_origin_of(proto::tunable_text("VYN_RELEASE_DOWNLOAD_HOST"), default_release_web_origin);
}

std::string release_api_origin() {
    return release_origin_of(proto::tunable_text("VYN_RELEASE_API_HOST"), default_release_api_origin);
}

std::string release_download_base(std::string_view repo, const std::optional<std::string>& tag) {
    // A slash inside the tag is encoded, so "a/b" stays one path segment, "a%2Fb". The repository
    // is not checked here; release_asset_url does that before calling.
    if (tag) return fmt::format("{}/{}/releases/download/{}", release_web_origin(), repo, release_path_segment(*tag));
    return fmt::format("{}/{}/releases/latest/download", release_web_origin(), repo);
}

bool release_repo_valid(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    // The split is at the first slash. A second one lands in the name part, where it is not an
    // allowed character, so "a/b/c" is refused.
    return release_repo_part_valid(repo.substr(0, slash)) && release_repo_part_valid(repo.substr(slash + 1));
}

std::expected<std::string, std::string> release_asset_url(std::string_view repo, const std::optional<std::string>& tag,
                                                          std::string_view asset) {
    if (!release_repo_valid(repo))
        return std::unexpected(fmt::format("repository '{}' is not <owner>/<name>", repo));
    // No tag means the latest release; a tag that is present but empty is an error, not a request
    // for the latest.
    if (tag)
        if (auto refused = release_segment_refusal("tag", *tag)) return std::unexpected(*refused);
    if (auto refused = release_segment_refusal("asset", asset)) return std::unexpected(*refused);
    return fmt::format("{}/{}", release_download_base(repo, tag), release_path_segment(asset));
}

std::expected<std::string, std::string> release_latest_url(std::string_view repo) {
    if (!release_repo_valid(repo))
        return std::unexpected(fmt::format("repository '{}' is not <owner>/<name>", repo));
    return fmt::format("{}/repos/{}/releases/latest", release_api_origin(), repo);
}

}  // namespace vyn::cli
