/*
 * Maps artifact names to file paths in the cache and holds small text and JSON helpers for the
 * cache code. A name is decoded character by character, and characters outside a small ASCII set
 * become underscores. Storing and looking up share this mapping, so changing it would leave files
 * already cached under their old names unfound.
 */
#include "vyn/update/relcache/relcache_ops.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/proto/platform.hpp"

namespace vyn::update {

namespace {

// The next character of a UTF-8 text and its length in bytes; a byte that
// starts no well-formed sequence is one character standing for itself (never
// a letter, so it sanitises to "_").
std::pair<char32_t, std::size_t> relcache_next_char(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
    // The mask strips the length bits from the lead byte. For the bytes C3 A9, len is 2 and the
    // mask 1F, so c starts as 3; the second byte adds 29, which gives E9.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

}  // namespace

char32_t artifact_file_name_char(char32_t c) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                      c == U'-' || c == U'.' || c == U'_';
    return keep ? c : U'_';
}

std::string sanitize_artifact_name(std::string_view name) {
    // Each character yields one byte, so the reserved size is enough. "linux/x64" becomes
    // "linux_x64", and a two-byte letter becomes one underscore.
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        auto [c, len] = relcache_next_char(name, at);
        // Every kept character is ASCII, so it is one byte.
        out.push_back(static_cast<char>(artifact_file_name_char(c)));
        at += len;
    }
    return out;
}

std::filesystem::path relcache_artifact_path(const std::filesystem::path& cache, std::string_view name) {
    return cache / "artifacts" / (sanitize_artifact_name(name) + ".bin");
}

bool staged_artifact_present(const std::filesystem::path& cache, std::string_view triple) {
    std::error_code ec;
    (void)std::filesystem::status(relcache_artifact_path(cache, triple), ec);
    return !ec;
}

store::IoError json_error_as_invalid_data(const std::exception& error) {
    return store::IoError::with_text(std::errc::illegal_byte_sequence, error.what());
}

std::string text_to_ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool text_is_non_empty(std::string_view text) {
    return !text.empty();
}

const UpdateArtifactMetadata* platform_artifact_entry(
    const std::map<std::string, UpdateArtifactMetadata>& artifacts) {
    // The pointer refers into the caller's map and is valid only as long as that entry lives.
    auto it = artifacts.find(std::string(proto::platform_triple()));
    return it == artifacts.end() ? nullptr : &it->second;
}

std::optional<std::string> json_value_text(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::uint64_t> json_value_u64(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A non-negative number may also be held as a signed integer, so 7 is accepted in either form,
    // while -1 and 7.0 are not.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace vyn::update
